// A request parser that keeps only what routing needs and drops the body.
#include "http/request_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace qstats::http {

namespace bhttp = boost::beast::http;

requestParser::requestParser(std::string& target) : target_(target) {
    target_.clear();
    body_limit(boost::none);  // the body is dropped as it comes; the session bounds it
}

void requestParser::on_request_impl(bhttp::verb method, stringView methodText, stringView target,
                                    int version, errorCode&) {
    method_ = method;
    if (method == bhttp::verb::unknown) methodText_.assign(methodText.data(), methodText.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
}

void requestParser::on_field_impl(bhttp::field name, stringView, stringView, errorCode&) {
    if (name == bhttp::field::expect) expects_ = true;
    if (name == bhttp::field::transfer_encoding) transferEncoding_ = true;
}

void requestParser::on_header_impl(errorCode& ec) {
    // Beast sets chunked() only when "chunked" is the last coding, and refuses a second field
    // after one that ended in it, or one that meets "Content-Length". Anything else with the
    // field ("gzip", "chunked, gzip", "chunked, chunked", an unknown token, an empty value)
    // it takes as a request without a body, whose body would then be read as the next
    // request while a proxy in front sees one.
    if (transferEncoding_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
}

std::size_t requestParser::on_body_impl(stringView body, errorCode&) {
    return body.size();
}

std::size_t requestParser::on_chunk_body_impl(std::uint64_t, stringView body, errorCode&) {
    return body.size();
}

}  // namespace qstats::http
