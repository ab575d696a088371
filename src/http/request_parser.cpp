// A request parser that keeps only what routing needs and drops the body.
#include "http/request_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace qstats::http {

namespace bhttp = boost::beast::http;

requestParser::requestParser(std::string& target, std::size_t bodyLimit)
    : target_(target), bodyLimit_(bodyLimit) {
    target_.clear();
    body_limit(boost::none);  // the body is dropped as it comes; on_body_impl counts it
}

void requestParser::on_request_impl(bhttp::verb method, stringView methodText, stringView target,
                                    int version, errorCode&) {
    method_ = method;
    methodText_.assign(methodText.data(), methodText.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
}

void requestParser::on_field_impl(bhttp::field name, stringView, stringView, errorCode&) {
    if (name == bhttp::field::expect) expects_ = true;
}

std::size_t requestParser::on_body_impl(stringView body, errorCode& ec) {
    bodySeen_ += body.size();
    if (bodySeen_ > bodyLimit_) ec = bhttp::error::body_limit;
    return body.size();
}

std::size_t requestParser::on_chunk_body_impl(std::uint64_t, stringView body, errorCode& ec) {
    return on_body_impl(body, ec);
}

}  // namespace qstats::http
