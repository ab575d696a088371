// Tests for the case-insensitive key comparison.
#include "json/key_fold.hpp"

#include <gtest/gtest.h>

namespace qstats::json {
namespace {

TEST(equalFoldKey, foldsAsciiAndTheTwoCodePointsThatLandOnAscii) {
    struct foldCase {
        const char* key;
        const char* name;
        bool want;
    };
    const foldCase cases[] = {
        {"staff_total", "staff_total", true},
        {"STAFF_TOTAL", "staff_total", true},
        {"\xC5\xBFtaff_total", "staff_total", true},  // U+017F long s
        {"\xE2\x84\xAA", "k", true},                  // U+212A Kelvin sign
        {"\xE2\x84\xAAK", "kk", true},
        {"\xE2\x84\xAA", "s", false},
        {"\xC5\xBF", "k", false},
        {"\xC4\xB0", "i", false},  // U+0130 has no simple folding
        {"\xC4\xB1", "i", false},  // U+0131 neither
        {"\xC3\xA9", "e", false},
        {"@", "`", false},  // only letters differ by case
        {"staff_tota", "staff_total", false},
        {"staff_totals", "staff_total", false},
        {"\xC5", "s", false},  // truncated UTF-8
        {"", "", true},
    };
    for (const foldCase& c : cases) {
        EXPECT_EQ(equalFoldKey(c.key, c.name), c.want) << c.key << " vs " << c.name;
    }
}

}  // namespace
}  // namespace qstats::json
