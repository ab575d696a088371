// The widget's example page in headless Chromium, each read answered by the test through
// the DevTools protocol, on the page's virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "browser/scripted_widget.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST_F(scriptedWidget, keepsTheLastFiguresAndSaysSoOnEveryKindOfFailedRead) {
    const std::string good = statsBody(sampleStats());
    auto edited = [&good](std::string_view from, std::string_view to) {
        std::string body = good;
        body.replace(body.find(from), from.size(), to);
        return body;
    };
    struct testCase {
        const char* name;
        readAnswer answer;
        std::string console;  // what the console gets told
    };
    const std::string notSnapshot = "quorbex-stats: the reply is not a statistics snapshot";
    const std::string unreadable = "quorbex-stats: cannot read " + statsUrl + ": Failed to fetch";
    const testCase cases[] = {
        {"success false", {200, edited("\"success\":true", "\"success\":false")}, notSnapshot},
        {"a count as text", {200, edited(":284512", ":\"284512\"")}, notSnapshot},
        {"a fraction", {200, edited(":40217", ":40217.5")}, notSnapshot},
        {"a count missing", {200, edited(",\"staff_total\":40217", "")}, notSnapshot},
        {"a count no double holds exactly",
         {200, edited(":284512", ":9007199254740993")},
         notSnapshot},
        {"not JSON", {200, "<!doctype html><p>Bad gateway</p>"}, notSnapshot},
        {"JSON null", {200, "null"}, notSnapshot},
        {"a 500 with its error",
         {500, "{\"error\":\"bad status: 503 Service Unavailable\"}\n"},
         "quorbex-stats: the service answered 500: bad status: 503 Service Unavailable"},
        // The service's quoted form may hold escapes that JSON has not: shown as it came.
        {"a 500 whose body is no JSON",
         {500, "{\"error\":\"bad status: 503 \\x01\"}\n"},
         "quorbex-stats: the service answered 500: {\"error\":\"bad status: 503 \\x01\"}"},
        {"a 404", {404, "404 page not found\n"}, "quorbex-stats: the service answered 404"},
        {"no answer", noAnswer(), unreadable},
        // What the service's own 500 is to another origin: a reply the page may not read.
        {"a 500 without the CORS header", {500, "{\"error\":\"x\"}\n", false}, unreadable},
    };

    open();
    ASSERT_EQ(advance(5s, snapshot(sampleStats())), 1);
    widgetState before = readWidget(*browser);
    ASSERT_THAT(before.values, ElementsAre("4", "1,873", "284,512", "96", "40,217"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t told = consoleTexts(*browser).size();
        ASSERT_EQ(advance(10s, c.answer), 1);
        widgetState s = readWidget(*browser);
        EXPECT_TRUE(s.stale);
        EXPECT_EQ(s.values, before.values);
        EXPECT_EQ(s.readAt, before.readAt);
        EXPECT_THAT(s.status, StartsWith("Out of date: these figures were read at "));
        auto console = consoleTexts(*browser);
        EXPECT_THAT(std::vector(console.begin() + long(told), console.end()),
                    ElementsAre(c.console));
        // The reason is for the console only.
        EXPECT_THAT(browser
                        ->evaluate("document.querySelector('quorbex-stats').shadowRoot"
                                   ".textContent + document.body.textContent")
                        .as_string()
                        .c_str(),
                    Not(HasSubstr("bad status")));

        // The next good read puts it right.
        ASSERT_EQ(advance(10s, snapshot(sampleStats())), 1);
        before = readWidget(*browser);
        EXPECT_FALSE(before.stale);
        EXPECT_THAT(before.status, StartsWith("Updated "));
    }
}

TEST_F(scriptedWidget, aReadThatIsNeverAnsweredIsGivenUpAndTriedAgain) {
    open();
    ASSERT_EQ(advance(5s, snapshot(sampleStats())), 1);
    const widgetState before = readWidget(*browser);
    const std::size_t told = consoleTexts(*browser).size();

    // The next read (10 s on) is held and never answered. Virtual time waits for a read in
    // flight, so it runs on only once the read is held, and only to the end of its budget.
    browser->call("Emulation.setVirtualTimePolicy",
                  {{"policy", "pauseIfNetworkFetchesPending"}, {"budget", 10000}});
    ASSERT_TRUE(browser->nextEvent({"Fetch.requestPaused"}, 15s)) << "no read came";
    // A budget runs out where it was set to, whatever policy comes after it: let this one
    // end (5 s after the read) before giving the next.
    browser->call("Emulation.setVirtualTimePolicy", {{"policy", "advance"}});
    ASSERT_TRUE(browser->nextEvent({"Emulation.virtualTimeBudgetExpired"}, 15s));
    // On to 32 s after the read: past the 30 s the widget waits for an answer, short of the
    // read it makes a period after giving up.
    browser->call("Emulation.setVirtualTimePolicy", {{"policy", "advance"}, {"budget", 27000}});
    ASSERT_TRUE(browser->nextEvent({"Emulation.virtualTimeBudgetExpired"}, 15s));
    widgetState s = readWidget(*browser);
    EXPECT_TRUE(s.stale);
    EXPECT_EQ(s.values, before.values);
    auto console = consoleTexts(*browser);
    EXPECT_THAT(std::vector(console.begin() + long(told), console.end()),
                ElementsAre("quorbex-stats: no answer from " + statsUrl + " within 30 s"));

    // It reads again a period after giving up, and the figures are fresh once more.
    ASSERT_EQ(advance(10s, snapshot(sampleStats())), 1);
    EXPECT_FALSE(readWidget(*browser).stale);
}

TEST_F(scriptedWidget, readsEveryTenSecondsAtMostAndNotWhileHidden) {
    const readAnswer good = snapshot(sampleStats());
    auto setRefresh = [this](const char* seconds) {
        browser->evaluate(std::string("document.querySelector('quorbex-stats')"
                                      ".setAttribute('refresh', '") +
                          seconds + "')");
    };
    open();
    EXPECT_EQ(advance(5s, good), 1);
    EXPECT_EQ(advance(30s, good), 3);

    // A new period starts with a read; one below the service's 10 s counts as 10 s.
    setRefresh("1");
    EXPECT_EQ(advance(5s, good), 1);
    EXPECT_EQ(advance(30s, good), 3);
    setRefresh("25");
    EXPECT_EQ(advance(5s, good), 1);
    EXPECT_EQ(advance(30s, good), 1);

    // A minimized window hides the page: no reads until it shows again, then one at once.
    browser->setWindowState("minimized");
    ASSERT_EQ(browser->evaluate("document.visibilityState"), "hidden");
    EXPECT_EQ(advance(60s, good), 0);
    browser->setWindowState("normal");
    ASSERT_EQ(browser->evaluate("document.visibilityState"), "visible");
    EXPECT_EQ(advance(5s, good), 1);
    EXPECT_FALSE(readWidget(*browser).stale);
}

TEST_F(scriptedWidget, tellsThePageOfNewFiguresOnceAndKeepsThemInItsProperties) {
    open();
    // The properties as [the five figures..., readAt as ISO 8601].
    const std::string properties = R"js((() => {
      const w = document.querySelector('quorbex-stats');
      return [w.watchdogLastMinute, w.watchdogRollingDaily, w.watchdogTotal,
              w.staffRollingDaily, w.staffTotal, w.readAt && w.readAt.toISOString()];
    })())js";
    auto figuresOf = [](const stats::PunishmentStats& s, const std::string& readAt) {
        return json::value{s.WatchdogLastMinute, s.WatchdogRollingDaily, s.WatchdogTotal,
                           s.StaffRollingDaily,  s.StaffTotal,           readAt};
    };
    // The first read waits: nothing read yet.
    EXPECT_EQ(browser->evaluate(properties), json::parse("[null, null, null, null, null, null]"));
    // Every change event that reaches the document, with the element as the listener finds
    // it then.
    browser->evaluate(R"js(window.told = [];
      document.addEventListener('quorbex-stats-change', (e) => {
        const d = e.detail;
        const root = e.target.shadowRoot;
        window.told.push({
          figures: [d.watchdogLastMinute, d.watchdogRollingDaily, d.watchdogTotal,
                    d.staffRollingDaily, d.staffTotal, d.readAt.toISOString()],
          fromTheElement: e.target === document.querySelector('quorbex-stats'),
          bubbles: e.bubbles, composed: e.composed,
          shownAt: root.querySelector('time').dateTime,
          shownFirst: root.querySelector('[part~=value]').textContent,
        });
      }))js");

    stats::PunishmentStats oneMore = sampleStats();
    oneMore.WatchdogLastMinute += 1;
    // A change in the last figure alone counts too.
    stats::PunishmentStats staffToo = oneMore;
    staffToo.StaffTotal += 1;
    struct step {
        const char* name;
        readAnswer answer;
        stats::PunishmentStats figures;  // what the properties hold after it
        bool told;                       // whether it fires an event
    };
    const step steps[] = {
        {"the first read", snapshot(sampleStats()), sampleStats(), true},
        {"the same figures", snapshot(sampleStats()), sampleStats(), false},
        {"one figure more", snapshot(oneMore), oneMore, true},
        {"the last figure changes", snapshot(staffToo), staffToo, true},
        {"a failed read", noAnswer(), staffToo, false},
        {"the same figures after the failure", snapshot(staffToo), staffToo, false},
        {"back to the first figures", snapshot(sampleStats()), sampleStats(), true},
    };
    std::size_t events = 0;
    std::string readAt;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(advance(events == 0 ? 5s : 10s, s.answer), 1);
        const widgetState shown = readWidget(*browser);
        // readAt is the time of the last good read, the one the status line shows.
        if (s.answer.status == 200)
            EXPECT_NE(shown.readAt, readAt);
        else
            EXPECT_EQ(shown.readAt, readAt);
        readAt = shown.readAt;
        EXPECT_EQ(browser->evaluate(properties), figuresOf(s.figures, readAt));

        if (s.told) ++events;
        json::array told = browser->evaluate("window.told").as_array();
        ASSERT_EQ(told.size(), events);
        if (!s.told) continue;
        const json::object& last = told.back().as_object();
        EXPECT_EQ(last.at("figures"), figuresOf(s.figures, readAt));
        EXPECT_EQ(last.at("fromTheElement"), true);
        EXPECT_EQ(last.at("bubbles"), true);
        EXPECT_EQ(last.at("composed"), true);
        // It comes once the element shows the new figures.
        EXPECT_EQ(last.at("shownAt"), json::value(readAt));
        EXPECT_EQ(last.at("shownFirst"), json::value(std::to_string(s.figures.WatchdogLastMinute)));
    }

    // The properties are the element's to set, and readAt is a copy.
    browser->evaluate(R"js({ const w = document.querySelector('quorbex-stats');
                             w.staffTotal = 1; w.readAt.setTime(0); })js");
    EXPECT_EQ(browser->evaluate(properties), figuresOf(sampleStats(), readAt));
}

TEST_F(scriptedWidget, touchesTheAnnouncedFiguresOnlyWhenTheyChange) {
    open();
    ASSERT_EQ(advance(5s, snapshot(sampleStats())), 1);
    // Counts every change below the polite live region that holds the figures.
    ASSERT_EQ(browser->evaluate(R"js((() => {
      const figures = document.querySelector('quorbex-stats').shadowRoot
                          .querySelector('[aria-live=polite]');
      window.changes = 0;
      new MutationObserver((records) => { window.changes += records.length; })
          .observe(figures, {subtree: true, childList: true, characterData: true});
      return figures.querySelectorAll('[part~=value]').length;
    })())js"),
              5);

    ASSERT_EQ(advance(10s, snapshot(sampleStats())), 1);
    EXPECT_EQ(browser->evaluate("window.changes"), 0);

    stats::PunishmentStats oneMore = sampleStats();
    oneMore.WatchdogLastMinute += 1;
    ASSERT_EQ(advance(10s, snapshot(oneMore)), 1);
    EXPECT_EQ(browser->evaluate("window.changes"), 1);

    // A failed read keeps the figures as they are.
    ASSERT_EQ(advance(10s, noAnswer()), 1);
    EXPECT_EQ(browser->evaluate("window.changes"), 1);

    // The element's own lang attribute fixes the format: three figures have a group mark.
    browser->evaluate("document.querySelector('quorbex-stats').setAttribute('lang', 'de-DE')");
    EXPECT_THAT(readWidget(*browser).values, ElementsAre("5", "1.873", "284.512", "96", "40.217"));
    EXPECT_EQ(browser->evaluate("window.changes"), 4);
}

}  // namespace
}  // namespace qstats::testing
