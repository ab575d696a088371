// Case-insensitive comparison of object keys with ASCII field keys.
#include "json/key_fold.hpp"

#include <boost/url/grammar/ci_string.hpp>

namespace qstats::json {
namespace {

constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds to 's'
constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to 'k'

}  // namespace

bool equalFoldKey(std::string_view key, std::string_view lowerName) {
    for (char want : lowerName) {
        if (key.empty()) return false;
        if (static_cast<unsigned char>(key.front()) < 0x80) {
            if (boost::urls::grammar::to_lower(key.front()) != want) return false;
            key.remove_prefix(1);
        } else if (want == 's' && key.starts_with(kLongS)) {
            key.remove_prefix(kLongS.size());
        } else if (want == 'k' && key.starts_with(kKelvin)) {
            key.remove_prefix(kKelvin.size());
        } else {
            return false;  // no other non-ASCII code point folds onto ASCII
        }
    }
    return key.empty();
}

}  // namespace qstats::json
