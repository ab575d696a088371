// The widget's example page in headless Chromium from one loopback origin, reading the
// real service on another, fed by the test upstream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <map>
#include <thread>

#include "base/ascii.hpp"
#include "browser/widget_page.hpp"
#include "support/raw_http.hpp"
#include "support/static_site.hpp"
#include "support/stats_service.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Figures that differ from sampleStats() in every place.
const stats::PunishmentStats kSecond{true, 5, 1874, 1284513, 97, 40218};

// The requests the page sent to `url` (a prefix), as the protocol describes them.
std::vector<json::object> requestsTo(const headlessChromium& browser, std::string_view url) {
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

// The example page on one origin, the service on another, fed by the test upstream.
class liveWidget : public browserWidget {
protected:
    void SetUp() override {
        browserWidget::SetUp();
        if (IsSkipped()) return;
        service = std::make_unique<statsService>(QSTATS_BINARY, upstream.url());
        statsUrl = "http://localhost:" + std::to_string(service->port()) + "/api/stats";
        ASSERT_NO_FATAL_FAILURE(writeExampleSite(siteDir, statsUrl));
        site = std::make_unique<staticSite>(siteDir.path());
    }

    testUpstream upstream;
    std::unique_ptr<statsService> service;
    std::string statsUrl;
    tempDir siteDir;
    std::unique_ptr<staticSite> site;
};

TEST_F(liveWidget, showsTheSampleGroupedAsThePagesLanguageDoes) {
    struct testCase {
        std::string language;             // the reader's
        std::vector<std::string> values;  // of sampleStats(): 4, 1873, 284512, 96, 40217
        int width;
        const char* scheme;
    };
    const testCase cases[] = {
        {"en-US", {"4", "1,873", "284,512", "96", "40,217"}, 800, "light"},
        // The narrowest phone, in the dark. The example page says it is English, which
        // outranks a German reader's language: the figures match the text around them.
        {"de-DE", {"4", "1,873", "284,512", "96", "40,217"}, 320, "dark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        headlessChromium browser(chromiumBinary, {.language = c.language, .width = c.width});
        browser.call(
            "Emulation.setDeviceMetricsOverride",
            {{"width", c.width}, {"height", 600}, {"deviceScaleFactor", 1}, {"mobile", false}});
        browser.call("Emulation.setEmulatedMedia",
                     {{"features", {{{"name", "prefers-color-scheme"}, {"value", c.scheme}}}}});
        browser.navigate(site->url() + "/");
        ASSERT_TRUE(browser.waitUntil(kShowsFigures, 15s)) << service->log();
        widgetState s = readWidget(browser);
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
    headlessChromium browser(chromiumBinary);
    browser.navigate(site->url() + "/");
    ASSERT_TRUE(browser.waitUntil(kShowsFigures, 15s)) << service->log();
    EXPECT_THAT(readWidget(browser).values, ElementsAre("4", "1,873", "284,512", "96", "40,217"));

    // The service keeps a snapshot 10 s by its own clock, so new figures need that much real
    // time: the page's refresh comes 10 s after its read, which ended after the exchange did.
    upstream.setDefaultReply(statsReply(kSecond));
    ASSERT_TRUE(browser.waitUntil(kFirstFigure + " === '5'", 20s));
    widgetState second = readWidget(browser);
    EXPECT_THAT(second.values, ElementsAre("5", "1,874", "1,284,513", "97", "40,218"));
    EXPECT_FALSE(second.stale);

    // The next exchange fails; the service answers 500, which another origin cannot read.
    upstream.setDefaultReply(statusReply("HTTP/1.1 503 Service Unavailable"));
    ASSERT_TRUE(
        browser.waitUntil("document.querySelector('quorbex-stats').hasAttribute('stale')", 20s));
    widgetState stale = readWidget(browser);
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

// One read of `url` as the page's network saw it: whether the browser's cache answered it,
// and the reply's Cache-Control.
struct seenRead {
    bool fromCache = false;
    std::string cacheControl;
};

// The reads of `url` (a prefix) so far, in order.
std::vector<seenRead> readsOf(headlessChromium& browser, std::string_view url) {
    browser.poll();
    std::vector<std::string> ids;
    std::map<std::string, seenRead> byId;
    for (const auto& e : browser.events()) {
        const std::string_view method = e.at("method").as_string();
        const json::object& params = e.at("params").as_object();
        const std::string id(params.contains("requestId") ? params.at("requestId").as_string()
                                                          : "");
        if (method == "Network.requestWillBeSent" &&
            params.at("request").at("url").as_string().starts_with(url) && !byId.contains(id)) {
            ids.push_back(id);
            byId[id];
        }
        if (!byId.contains(id)) continue;
        if (method == "Network.requestServedFromCache") byId[id].fromCache = true;
        if (method == "Network.responseReceived") {
            const json::object& response = params.at("response").as_object();
            if (response.at("fromDiskCache").as_bool()) byId[id].fromCache = true;
            for (const auto& [name, value] : response.at("headers").as_object())
                if (base::equalsNoCase(name, "Cache-Control"))
                    byId[id].cacheControl = std::string(value.as_string());
        }
    }
    std::vector<seenRead> reads;
    for (const auto& id : ids) reads.push_back(byId[id]);
    return reads;
}

// The browser keeps a snapshot for the max-age it was given, and no longer than the service
// keeps it: a read after the service's refresh gets the new figures, and so does the widget on
// its own schedule.
TEST_F(liveWidget, theBrowsersCacheKeepsASnapshotNoLongerThanTheServiceDoes) {
    // The service's snapshot is 4.5 s old when the page first reads it.
    ASSERT_TRUE(exchange(service->port(), "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto fetched = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(fetched + 4500ms);
    headlessChromium browser(chromiumBinary);
    browser.navigate(site->url() + "/");
    ASSERT_TRUE(browser.waitUntil(kShowsFigures, 15s)) << service->log();
    upstream.setDefaultReply(statsReply(kSecond));

    const std::string pageRead = "fetch('" + statsUrl +
                                 "', {credentials: 'omit'}).then((r) => r.json())"
                                 ".then((s) => s.staff_total)";
    // Within its max-age the browser's cache answers...
    EXPECT_EQ(browser.evaluate(pageRead), 40217);
    // ...and once the service has refreshed, the new figures come.
    std::this_thread::sleep_until(fetched + 10500ms);
    EXPECT_EQ(browser.evaluate(pageRead), kSecond.StaffTotal);
    ASSERT_TRUE(browser.waitUntil(kFirstFigure + " === '5'", 15s));
    EXPECT_THAT(readWidget(browser).values, ElementsAre("5", "1,874", "1,284,513", "97", "40,218"));

    auto reads = readsOf(browser, statsUrl);
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_FALSE(reads[0].fromCache);
    EXPECT_THAT(reads[0].cacheControl, ::testing::AnyOf("public, max-age=5", "public, max-age=4"));
    EXPECT_TRUE(reads[1].fromCache);
    EXPECT_FALSE(reads[2].fromCache);
    EXPECT_EQ(reads[2].cacheControl, "public, max-age=9");
    // Two exchanges: the first snapshot and the one after the refresh. The widget's own second
    // read may come from the cache, where the page's read before it left the new snapshot.
    EXPECT_EQ(upstream.requestCount(), 2u);
}

}  // namespace
}  // namespace qstats::testing
