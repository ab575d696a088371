// The <quorbex-stats> widget in headless Chromium: the example page from one loopback
// origin, the statistics from another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/chromium.hpp"
#include "support/static_site.hpp"
#include "support/stats_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What the example page's element points at; the tests point it at their own service.
constexpr std::string_view kExampleSrc = "http://localhost:8080/api/stats";

// Two snapshots whose figures differ in every place.
const PunishmentStats kSecond{true, 5, 1874, 1284513, 97, 40218};

// The element's state as a reader sees it.
struct WidgetState {
    std::vector<std::string> labels;
    std::vector<std::string> values;
    std::string status;
    std::string readAt;  // the datetime of the status line's <time>, ISO 8601
    bool stale = false;
};

constexpr std::string_view kReadWidget = R"js((() => {
  const host = document.querySelector('quorbex-stats');
  const root = host.shadowRoot;
  const texts = (part) => [...root.querySelectorAll(`[part~=${part}]`)].map((e) => e.textContent);
  const time = root.querySelector('[part~=status] time');
  return {labels: texts('label'), values: texts('value'), status: texts('status')[0],
          readAt: time ? time.dateTime : '', stale: host.hasAttribute('stale')};
})())js";

WidgetState readWidget(Chromium& browser) {
    json::object o = browser.evaluate(kReadWidget).as_object();
    WidgetState s;
    for (const auto& v : o["labels"].as_array()) s.labels.emplace_back(v.as_string());
    for (const auto& v : o["values"].as_array()) s.values.emplace_back(v.as_string());
    s.status = std::string(o["status"].as_string());
    s.readAt = std::string(o["readAt"].as_string());
    s.stale = o["stale"].as_bool();
    return s;
}

// The text of the element's first figure, and whether it shows one (the en dash is its
// placeholder before the first read).
const std::string kFirstFigure =
    "document.querySelector('quorbex-stats')?.shadowRoot?.querySelector('[part~=value]')"
    "?.textContent";
const std::string kShowsFigures = "/\\d/.test(" + kFirstFigure + ")";

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The widget's directory as shipped, with the example page pointed at `statsUrl`.
void writeExampleSite(const TempDir& dir, const std::string& statsUrl) {
    const std::filesystem::path shipped = QSTATS_WIDGET_DIR;
    for (const auto& entry : std::filesystem::directory_iterator(shipped)) {
        std::string bytes = readFile(entry.path());
        if (entry.path().filename() == "index.html") {
            std::size_t at = bytes.find(kExampleSrc);
            ASSERT_NE(at, std::string::npos) << "the example page no longer reads " << kExampleSrc;
            bytes.replace(at, kExampleSrc.size(), statsUrl);
        }
        dir.write(entry.path().filename().string(), bytes);
    }
}

// Where a screenshot goes: beside the test's other output, in the directory ctest runs it in.
std::filesystem::path screenshotFile(const std::string& name) {
    auto file = std::filesystem::current_path() / "browser-screenshots" / (name + ".png");
    std::cout << "screenshot: " << file.string() << "\n";
    return file;
}

// The requests the page sent to `url` (a prefix), as the protocol describes them.
std::vector<json::object> requestsTo(const Chromium& browser, std::string_view url) {
    std::vector<json::object> seen;
    for (const auto& e : browser.events()) {
        if (e.at("method").as_string() != "Network.requestWillBeSent") continue;
        const json::object& request = e.at("params").at("request").as_object();
        if (request.at("url").as_string().starts_with(url)) seen.push_back(request);
    }
    return seen;
}

// "METHOD url" of a request.
std::string methodAndUrl(const json::object& request) {
    return std::string(request.at("method").as_string()) + " " +
           std::string(request.at("url").as_string());
}

// The names of the headers that the page set on a request, leaving out those that the
// browser adds by itself to every request.
std::vector<std::string> headersOfItsOwn(const json::object& request) {
    std::vector<std::string> own;
    for (const auto& [name, value] : request.at("headers").as_object()) {
        std::string_view n = name;
        if (n != "Referer" && n != "User-Agent" && !n.starts_with("sec-ch-ua")) own.emplace_back(n);
    }
    return own;
}

// What the page wrote to the console, one text per call.
std::vector<std::string> consoleTexts(const Chromium& browser) {
    std::vector<std::string> texts;
    for (const auto& e : browser.events()) {
        if (e.at("method").as_string() != "Runtime.consoleAPICalled") continue;
        std::string text;
        for (const auto& arg : e.at("params").at("args").as_array())
            if (auto* v = arg.as_object().if_contains("value"); v && v->is_string())
                text += std::string(v->as_string());
        texts.push_back(text);
    }
    return texts;
}

const std::vector<std::string> kLabels = {
    "Watchdog bans, last minute", "Watchdog bans, today", "Watchdog bans, all time",
    "Staff bans, today",          "Staff bans, all time",
};

class browserWidget : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = findChromium();
        if (!found)
            GTEST_SKIP() << "no Chromium: the browser tests did not run. Install it with "
                            "`bash scripts/deps.sh browser`, or set QSTATS_CHROMIUM.";
        chromium = *found;
    }

    std::filesystem::path chromium;
};

// The example page on one origin, the service on another, fed by the test upstream.
class liveWidget : public browserWidget {
protected:
    void SetUp() override {
        browserWidget::SetUp();
        if (IsSkipped()) return;
        service = std::make_unique<StatsService>(QSTATS_BINARY, upstream.url());
        statsUrl = "http://localhost:" + std::to_string(service->port()) + "/api/stats";
        ASSERT_NO_FATAL_FAILURE(writeExampleSite(siteDir, statsUrl));
        site = std::make_unique<StaticSite>(siteDir.path());
    }

    TestUpstream upstream;
    std::unique_ptr<StatsService> service;
    std::string statsUrl;
    TempDir siteDir;
    std::unique_ptr<StaticSite> site;
};

TEST_F(liveWidget, showsTheSampleGroupedAsTheReadersLanguageDoes) {
    struct Case {
        std::string language;
        std::vector<std::string> values;  // of sampleStats(): 4, 1873, 284512, 96, 40217
        int width;
        const char* scheme;
    };
    const Case cases[] = {
        {"en-US", {"4", "1,873", "284,512", "96", "40,217"}, 800, "light"},
        // The narrowest phone, in the dark.
        {"de-DE", {"4", "1.873", "284.512", "96", "40.217"}, 320, "dark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        Chromium browser(chromium, {.language = c.language, .width = c.width});
        browser.call(
            "Emulation.setDeviceMetricsOverride",
            {{"width", c.width}, {"height", 600}, {"deviceScaleFactor", 1}, {"mobile", false}});
        browser.call("Emulation.setEmulatedMedia",
                     {{"features", {{{"name", "prefers-color-scheme"}, {"value", c.scheme}}}}});
        browser.navigate(site->url() + "/");
        ASSERT_TRUE(browser.waitUntil(kShowsFigures, 15s)) << service->log();
        WidgetState s = readWidget(browser);
        EXPECT_EQ(s.labels, kLabels);
        EXPECT_EQ(s.values, c.values);
        EXPECT_FALSE(s.stale);
        EXPECT_THAT(s.status, StartsWith("Updated "));
        // Nothing sticks out of the page sideways, however narrow it is.
        EXPECT_EQ(browser.evaluate("document.documentElement.scrollWidth <= innerWidth"), true);
        browser.screenshot(screenshotFile("widget-" + c.language + "-" + c.scheme));
    }
}

TEST_F(liveWidget, refreshesEveryTenSecondsAndKeepsTheLastFiguresWhenReadsFail) {
    Chromium browser(chromium);
    browser.navigate(site->url() + "/");
    ASSERT_TRUE(browser.waitUntil(kShowsFigures, 15s)) << service->log();
    EXPECT_THAT(readWidget(browser).values, ElementsAre("4", "1,873", "284,512", "96", "40,217"));

    // The service keeps a snapshot 10 s by its own clock, so new figures need that much real
    // time: the page's refresh comes 10 s after its read, which ended after the exchange did.
    upstream.setDefaultReply(statsReply(kSecond));
    ASSERT_TRUE(browser.waitUntil(kFirstFigure + " === '5'", 20s));
    WidgetState second = readWidget(browser);
    EXPECT_THAT(second.values, ElementsAre("5", "1,874", "1,284,513", "97", "40,218"));
    EXPECT_FALSE(second.stale);

    // The next exchange fails; the service answers 500, which another origin cannot read.
    upstream.setDefaultReply(statusReply("HTTP/1.1 503 Service Unavailable"));
    ASSERT_TRUE(
        browser.waitUntil("document.querySelector('quorbex-stats').hasAttribute('stale')", 20s));
    WidgetState stale = readWidget(browser);
    EXPECT_EQ(stale.values, second.values);
    EXPECT_THAT(stale.status, StartsWith("Out of date: these figures were read at "));
    EXPECT_EQ(stale.readAt, second.readAt);
    EXPECT_THAT(consoleTexts(browser),
                Contains(StartsWith("quorbex-stats: cannot read " + statsUrl)));
    browser.screenshot(screenshotFile("widget-stale"));

    // Three plain GETs and no preflight: a request with a header of its own would have been
    // preceded by an OPTIONS (which the service answers without allowing any header).
    auto reads = requestsTo(browser, statsUrl);
    ASSERT_EQ(reads.size(), 3u);
    for (const auto& request : reads) {
        EXPECT_EQ(methodAndUrl(request), "GET " + statsUrl);
        EXPECT_THAT(headersOfItsOwn(request), ::testing::IsEmpty());
    }
    // One upstream exchange per read.
    EXPECT_EQ(upstream.requestCount(), 3u);
}

// The example page with the statistics read at an address that nothing serves: the test
// answers each read itself through the DevTools protocol, and the page's clock is virtual,
// so ten seconds between reads pass in a moment.
class scriptedWidget : public browserWidget {
protected:
    // One answer to a read.
    struct Answer {
        Answer(int status, std::string body, bool cors = true)
            : status(status), body(std::move(body)), cors(cors) {}
        int status;
        std::string body;
        bool cors;                  // with Access-Control-Allow-Origin: *
        bool networkError = false;  // no answer at all
    };

    void SetUp() override {
        browserWidget::SetUp();
        if (IsSkipped()) return;
        statsUrl = "http://localhost:" + std::to_string(freePort()) + "/api/stats";
        ASSERT_NO_FATAL_FAILURE(writeExampleSite(siteDir, statsUrl));
        site = std::make_unique<StaticSite>(siteDir.path());
        browser = std::make_unique<Chromium>(chromium);
        browser->call("Fetch.enable", {{"patterns", {{{"urlPattern", statsUrl + "*"}}}}});
        // The page loads in real time (a page does not finish loading while virtual time
        // stands still); its first read waits in the Fetch domain meanwhile, and the element
        // sets its first timer only once that read is answered, on virtual time.
        browser->navigate(site->url() + "/");
        browser->call("Emulation.setVirtualTimePolicy", {{"policy", "pause"}});
    }

    static Answer snapshot(const PunishmentStats& stats) { return {200, statsBody(stats) + "\n"}; }
    static Answer noAnswer() {
        Answer a(0, "");
        a.networkError = true;
        return a;
    }

    // Lets `span` of the page's time pass, giving each read `answer`; how many reads came.
    int advance(std::chrono::milliseconds span, const Answer& answer) {
        browser->call("Emulation.setVirtualTimePolicy",
                      {{"policy", "pauseIfNetworkFetchesPending"}, {"budget", span.count()}});
        for (int reads = 0;;) {
            auto event = browser->nextEvent(
                {"Fetch.requestPaused", "Emulation.virtualTimeBudgetExpired"}, 15s);
            if (!event) {
                ADD_FAILURE() << "virtual time stood still";
                return reads;
            }
            if ((*event)["method"].as_string() == "Emulation.virtualTimeBudgetExpired")
                return reads;
            ++reads;
            if (answer.networkError) {
                browser->failRequest(*event, "ConnectionRefused");
                continue;
            }
            std::vector<std::pair<std::string, std::string>> headers = {
                {"Content-Type",
                 answer.status == 200 ? "application/json" : "text/plain; charset=utf-8"}};
            if (answer.cors) headers.emplace_back("Access-Control-Allow-Origin", "*");
            browser->fulfill(*event, answer.status, headers, answer.body);
        }
    }

    std::string statsUrl;
    TempDir siteDir;
    std::unique_ptr<StaticSite> site;
    std::unique_ptr<Chromium> browser;
};

TEST_F(scriptedWidget, keepsTheLastFiguresAndSaysSoOnEveryKindOfFailedRead) {
    const std::string good = statsBody(sampleStats());
    auto edited = [&good](std::string_view from, std::string_view to) {
        std::string body = good;
        body.replace(body.find(from), from.size(), to);
        return body;
    };
    struct Case {
        const char* name;
        Answer answer;
        std::string console;  // what the console gets told
    };
    const std::string notSnapshot = "quorbex-stats: the reply is not a statistics snapshot";
    const std::string unreadable = "quorbex-stats: cannot read " + statsUrl + ": Failed to fetch";
    const Case cases[] = {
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

    ASSERT_EQ(advance(5s, snapshot(sampleStats())), 1);
    WidgetState before = readWidget(*browser);
    ASSERT_THAT(before.values, ElementsAre("4", "1,873", "284,512", "96", "40,217"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t told = consoleTexts(*browser).size();
        ASSERT_EQ(advance(10s, c.answer), 1);
        WidgetState s = readWidget(*browser);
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

TEST_F(scriptedWidget, readsEveryTenSecondsAtMostAndNotWhileHidden) {
    const Answer good = snapshot(sampleStats());
    auto setRefresh = [this](const char* seconds) {
        browser->evaluate(std::string("document.querySelector('quorbex-stats')"
                                      ".setAttribute('refresh', '") +
                          seconds + "')");
    };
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

TEST_F(scriptedWidget, touchesTheAnnouncedFiguresOnlyWhenTheyChange) {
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

    PunishmentStats oneMore = sampleStats();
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
