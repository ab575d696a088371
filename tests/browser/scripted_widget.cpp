// A fixture for the browser tests that answer each of the widget's reads themselves.
#include "browser/scripted_widget.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_upstream.hpp"

namespace qstats::testing {

using namespace std::chrono_literals;

void scriptedWidget::SetUp() {
    browserWidget::SetUp();
    if (IsSkipped()) return;
    statsUrl = "http://localhost:" + std::to_string(freePort()) + "/api/stats";
    ASSERT_NO_FATAL_FAILURE(writeExampleSite(siteDir, statsUrl));
    site = std::make_unique<staticSite>(siteDir.path());
}

void scriptedWidget::open(const std::string& path, chromiumOptions options) {
    browser.reset();
    browser = std::make_unique<headlessChromium>(chromiumBinary, std::move(options));
    browser->call("Fetch.enable", {{"patterns", {{{"urlPattern", statsUrl + "*"}}}}});
    // The page loads in real time (a page does not finish loading while virtual time stands
    // still); its first reads wait in the Fetch domain meanwhile, and each element sets its
    // first timer only once its read is answered, on virtual time.
    browser->navigate(site->url() + path);
    boost::json::object policy{{"policy", "pause"}};
    // Only the call that first stops the clock can set it.
    if (clockStart)
        policy["initialVirtualTime"] =
            std::chrono::duration<double>(clockStart->time_since_epoch()).count();
    browser->call("Emulation.setVirtualTimePolicy", std::move(policy));
}

scriptedWidget::readAnswer scriptedWidget::snapshot(const stats::PunishmentStats& stats) {
    return {200, statsBody(stats) + "\n"};
}

scriptedWidget::readAnswer scriptedWidget::noAnswer() {
    readAnswer a(0, "");
    a.networkError = true;
    return a;
}

int scriptedWidget::advance(std::chrono::milliseconds span, const readAnswer& answer) {
    browser->call("Emulation.setVirtualTimePolicy",
                  {{"policy", "pauseIfNetworkFetchesPending"}, {"budget", span.count()}});
    for (int reads = 0;;) {
        auto event =
            browser->nextEvent({"Fetch.requestPaused", "Emulation.virtualTimeBudgetExpired"}, 15s);
        if (!event) {
            ADD_FAILURE() << "virtual time stood still";
            return reads;
        }
        if ((*event)["method"].as_string() == "Emulation.virtualTimeBudgetExpired") return reads;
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

}  // namespace qstats::testing
