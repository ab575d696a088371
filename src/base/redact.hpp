// Error texts without the user information (passwords, tokens) of the URLs they name, or
// a secret that a peer echoed into them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qstats::base {

// The user information of a URL-like setting, taken loosely, as a proxy variable may hold
// it: what lies between "://" (or the start, when there is none) and the last '@'. Empty
// when there is no '@' or nothing before it. Pure; any thread.
std::string_view looseUserinfo(std::string_view url);

// `text` with user information replaced by "***", the rest kept as it is: that of every
// "scheme://userinfo@" in it (the userinfo as RFC 3986 writes it), and every "u@" where u is
// the loose user information of one of `settings`, which covers the settings that a library
// quotes as they were given, blanks, slashes or no scheme included. Pure; any thread.
std::string redactUserinfo(std::string_view text, std::span<const std::string> settings = {});

// `text` with every occurrence of `secret` replaced by "***", for a text that a peer may have
// filled with it (an upstream that echoes its key in a reason phrase or a redirect target).
// A secret of blanks alone (or empty) masks nothing: it would mask the text's own spacing.
// Pure; any thread.
std::string redactSecret(std::string_view text, std::string_view secret);

}  // namespace qstats::base
