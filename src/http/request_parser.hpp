// A request parser that keeps only what routing needs and drops the body.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qstats::http {

// Parses one request on Beast's basic_parser, keeping the method, the target and the
// version and no header field (so no allocation per field, and a field value may be as
// long as the header limit allows). A body is dropped as it comes; the caller bounds how
// much of it is read. The target is stored in a string that the caller owns and reuses
// across requests. One parser per request; not thread-safe.
//
// A request with "Transfer-Encoding" whose last coding is not "chunked" fails at the end of
// its header with error::bad_transfer_encoding: its body length cannot be known.
class requestParser final : public boost::beast::http::basic_parser<true> {
public:
    explicit requestParser(std::string& target);

    boost::beast::http::verb method() const { return method_; }
    // The method as sent. Beast knows methods by their exact text, so only an unknown one is
    // copied.
    std::string_view methodString() const {
        if (method_ == boost::beast::http::verb::unknown) return methodText_;
        boost::beast::string_view known = boost::beast::http::to_string(method_);
        return std::string_view(known.data(), known.size());
    }
    std::string_view target() const { return target_; }
    unsigned version() const { return version_; }
    // The request carries "Expect" (as with 100-continue): its client may hold the body back.
    bool expects() const { return expects_; }
    // The request carries "Transfer-Encoding".
    bool transferEncoding() const { return transferEncoding_; }

private:
    using errorCode = boost::beast::error_code;
    using stringView = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb method, stringView methodText, stringView target,
                         int version, errorCode& ec) override;
    void on_response_impl(int, stringView, int, errorCode&) override {}
    void on_field_impl(boost::beast::http::field name, stringView, stringView, errorCode&) override;
    void on_header_impl(errorCode& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, errorCode&) override {}
    std::size_t on_body_impl(stringView body, errorCode& ec) override;
    void on_chunk_header_impl(std::uint64_t, stringView, errorCode&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, stringView body, errorCode& ec) override;
    void on_finish_impl(errorCode&) override {}

    std::string& target_;
    boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
    std::string methodText_;
    unsigned version_ = 11;
    bool expects_ = false;
    bool transferEncoding_ = false;
};

}  // namespace qstats::http
