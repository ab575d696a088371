// The widget on a site in another language: the texts the site gives it, and the language its
// numbers and times are formatted in, each read answered by the test on virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "browser/scripted_widget.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

// A page of the widget's site with `body`, in the language `lang` (none when empty).
std::string page(const std::string& lang, const std::string& body) {
    return "<!doctype html>\n<html" + (lang.empty() ? "" : " lang=\"" + lang + "\"") +
           ">\n<head><meta charset=\"utf-8\">"
           "<script type=\"module\" src=\"quorbex-stats.js\"></script></head>\n<body>\n" +
           body + "\n</body>\n</html>\n";
}

const std::vector<std::string> kGermanLabels = {
    "Watchdog-Sperren, letzte Minute",
    "Watchdog-Sperren, heute",
    "Watchdog-Sperren, gesamt",
    "Team-Sperren, heute",
    "Team-Sperren, gesamt",
};

TEST_F(scriptedWidget, showsTheTextsTheSiteGivesInItsAttributes) {
    const std::string attributes =
        "label-watchdog-last-minute=\"" + kGermanLabels[0] + "\" label-watchdog-rolling-daily=\"" +
        kGermanLabels[1] + "\" label-watchdog-total=\"" + kGermanLabels[2] +
        "\" label-staff-rolling-daily=\"" + kGermanLabels[3] + "\" label-staff-total=\"" +
        kGermanLabels[4] +
        "\" label-reading=\"Die Zahlen werden gelesen …\" label-updated=\"Aktualisiert um "
        "{time}\" label-out-of-date=\"Veraltet: Stand {time}; das letzte Lesen schlug fehl.\"";
    // The second element has nothing to read, so it shows its text for no figures at once;
    // the site's text is text, even where it looks like markup.
    siteDir.write("de.html",
                  page("de", "<quorbex-stats id=\"read\" src=\"" + statsUrl + "\" " + attributes +
                                 "></quorbex-stats>\n<quorbex-stats id=\"unread\" "
                                 "label-no-figures=\"<b>Keine Zahlen</b>: die Statistik konnte "
                                 "nicht gelesen werden.\"></quorbex-stats>"));
    open("/de.html");
    const std::string read = "document.getElementById('read')";
    const std::string unread = "document.getElementById('unread')";

    widgetState s = readWidget(*browser, read);
    EXPECT_EQ(s.labels, kGermanLabels);
    EXPECT_EQ(s.status, "Die Zahlen werden gelesen …");
    widgetState none = readWidget(*browser, unread);
    EXPECT_TRUE(none.stale);
    EXPECT_EQ(none.status, "<b>Keine Zahlen</b>: die Statistik konnte nicht gelesen werden.");
    EXPECT_EQ(browser->evaluate(unread + ".shadowRoot.querySelector('b')"), nullptr);

    // German digit grouping, and the time on a 24-hour clock, as the page's language has it.
    ASSERT_EQ(advance(5s, snapshot(sampleStats())), 1);
    s = readWidget(*browser, read);
    EXPECT_THAT(s.values, ElementsAre("4", "1.873", "284.512", "96", "40.217"));
    EXPECT_THAT(s.time, MatchesRegex("[0-9]{1,2}:[0-9]{2}:[0-9]{2}"));
    EXPECT_EQ(s.status, "Aktualisiert um " + s.time);

    ASSERT_EQ(advance(10s, noAnswer()), 1);
    s = readWidget(*browser, read);
    EXPECT_TRUE(s.stale);
    EXPECT_EQ(s.status, "Veraltet: Stand " + s.time + "; das letzte Lesen schlug fehl.");
    const std::string time = s.time;

    // Attributes changed later show at once.
    struct testCase {
        const char* name;
        std::string change;  // run on the element `w`
        std::string lastLabel;
        std::string status;
    };
    const testCase cases[] = {
        {"a label", "w.setAttribute('label-staff-total', 'Team, gesamt')", "Team, gesamt",
         "Veraltet: Stand " + time + "; das letzte Lesen schlug fehl."},
        {"an empty label", "w.setAttribute('label-staff-total', '')", "Staff bans, all time",
         "Veraltet: Stand " + time + "; das letzte Lesen schlug fehl."},
        {"a label removed", "w.removeAttribute('label-staff-total')", "Staff bans, all time",
         "Veraltet: Stand " + time + "; das letzte Lesen schlug fehl."},
        {"a time twice", "w.setAttribute('label-out-of-date', 'Alt ({time}) {time}')",
         "Staff bans, all time", "Alt (" + time + ") {time}"},
        {"no time", "w.setAttribute('label-out-of-date', 'Veraltet.')", "Staff bans, all time",
         "Veraltet."},
        {"the default", "w.removeAttribute('label-out-of-date')", "Staff bans, all time",
         "Out of date: these figures were read at " + time + "; the latest read failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        browser->evaluate("{ const w = " + read + "; " + c.change + "; }");
        s = readWidget(*browser, read);
        EXPECT_EQ(s.labels.back(), c.lastLabel);
        EXPECT_EQ(s.status, c.status);
    }
}

TEST_F(scriptedWidget, formatsInTheLanguageOfTheNearestWellFormedLangAttribute) {
    // The reader's browser is in French: "1 873" (a narrow no-break space) where no lang
    // attribute holds. The page is German ("1.873"), with a Swiss part ("1'873").
    const std::string widget = "<quorbex-stats src=\"" + statsUrl + "\"";
    siteDir.write(
        "languages.html",
        page("de", widget + " id=\"document\"></quorbex-stats>\n<div id=\"swiss\" lang=\"de-CH\">" +
                       widget + " id=\"ancestor\"></quorbex-stats>" + widget +
                       " id=\"own\" lang=\"en-US\"></quorbex-stats>" + widget +
                       " id=\"own-malformed\" lang=\"en_US\"></quorbex-stats>" + widget +
                       " id=\"own-unknown\" lang=\"tlh\"></quorbex-stats>"
                       "<div lang=\"de_AT\">" +
                       widget + " id=\"malformed\"></quorbex-stats></div><div lang=\"\">" + widget +
                       " id=\"empty\"></quorbex-stats></div><span id=\"host\"></span>" +
                       "</div>\n<script type=\"module\">\n"
                       "const w = document.createElement('quorbex-stats');\n"
                       "w.setAttribute('src', '" +
                       statsUrl +
                       "');\n"
                       "document.getElementById('host').attachShadow({mode: 'open'}).append(w);\n"
                       "</script>"));
    siteDir.write("malformed.html", page("en_GB", widget + "></quorbex-stats>"));
    const chromiumOptions french{.language = "fr-FR"};

    struct testCase {
        const char* where;
        std::string element;
        std::string figure;  // the second, 1873
        std::string time;    // of the read, at 04:32:50 in the page's time zone
    };
    auto byId = [](const char* id) { return std::string("document.getElementById('") + id + "')"; };
    const testCase cases[] = {
        // Each language's own way with a time before ten: German pads the hour, as the
        // others here but American English do.
        {"the document's", byId("document"), "1.873", "04:32:50"},
        {"an ancestor's", byId("ancestor"), "1'873", "04:32:50"},
        {"its own", byId("own"), "1,873", "4:32:50 AM"},
        // Passed over for the next one out.
        {"its own malformed", byId("own-malformed"), "1'873", "04:32:50"},
        {"an ancestor's malformed", byId("malformed"), "1'873", "04:32:50"},
        {"an ancestor's empty", byId("empty"), "1'873", "04:32:50"},
        // Well-formed, but the browser has no format for it: the reader's then.
        {"its own unknown", byId("own-unknown"), "1\u202f873", "04:32:50"},
        {"a shadow host's ancestor", byId("host") + ".shadowRoot.querySelector('quorbex-stats')",
         "1'873", "04:32:50"},
    };
    using namespace std::chrono;
    clockStart = sys_days{2026y / January / 5} + 3h + 32min + 50s;
    open("/languages.html", french);
    browser->call("Emulation.setTimezoneOverride", {{"timezoneId", "Europe/Berlin"}});
    ASSERT_EQ(advance(5s, snapshot(sampleStats())), int(std::size(cases)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        widgetState s = readWidget(*browser, c.element);
        EXPECT_EQ(s.values.at(1), c.figure);
        EXPECT_EQ(s.time, c.time);
    }

    // A lang changed on the page applies at once, not at the next read.
    browser->evaluate("document.getElementById('swiss').lang = 'en-US'");
    EXPECT_EQ(readWidget(*browser, byId("ancestor")).values.at(1), "1,873");
    EXPECT_EQ(readWidget(*browser, byId("malformed")).values.at(1), "1,873");
    browser->evaluate("document.documentElement.removeAttribute('lang')");
    EXPECT_EQ(readWidget(*browser, byId("document")).values.at(1), "1\u202f873");

    // No well-formed lang anywhere: the reader's.
    open("/malformed.html", french);
    ASSERT_EQ(advance(5s, snapshot(sampleStats())), 1);
    EXPECT_THAT(readWidget(*browser).values,
                ElementsAreArray({"4", "1\u202f873", "284\u202f512", "96", "40\u202f217"}));
}

}  // namespace
}  // namespace qstats::testing
