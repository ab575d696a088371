// What the browser tests share: the widget's example page, how to read the element's state,
// and a fixture that skips where there is no Chromium.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/chromium.hpp"
#include "support/temp_dir.hpp"

namespace qstats::testing {

// The element's state as a reader sees it.
struct widgetState {
    std::vector<std::string> labels;
    std::vector<std::string> values;
    std::string status;
    std::string readAt;  // the datetime of the status line's <time>, ISO 8601
    std::string time;    // and its text
    bool stale = false;
};

// What finds the page's first <quorbex-stats>.
inline const std::string kFirstWidget = "document.querySelector('quorbex-stats')";

// The state of the <quorbex-stats> that the JavaScript expression `element` gives.
widgetState readWidget(headlessChromium& browser, const std::string& element = kFirstWidget);

// The labels the element shows, in order.
inline const std::vector<std::string> kLabels = {
    "Watchdog bans, last minute", "Watchdog bans, today", "Watchdog bans, all time",
    "Staff bans, today",          "Staff bans, all time",
};

// The text of the element's first figure, and whether it shows one (the en dash is its
// placeholder before the first read): expressions for headlessChromium::waitUntil.
inline const std::string kFirstFigure =
    "document.querySelector('quorbex-stats')?.shadowRoot?.querySelector('[part~=value]')"
    "?.textContent";
inline const std::string kShowsFigures = "/\\d/.test(" + kFirstFigure + ")";

// Writes the widget's directory as shipped into `dir`, with the example page pointed at
// `statsUrl` (a failure of the test when the page no longer has the address to replace).
void writeExampleSite(const tempDir& dir, const std::string& statsUrl);

// Where a screenshot named `name` goes: beside the test's other output, in the directory
// that ctest runs it in. The path is printed with the test's output.
std::filesystem::path screenshotFile(const std::string& name);

// What the page wrote to the console, one text per call.
std::vector<std::string> consoleTexts(const headlessChromium& browser);

// Finds Chromium, or skips the test and says why.
class browserWidget : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = findChromium();
        if (!found)
            GTEST_SKIP() << "no Chromium: the browser tests did not run. Install it with "
                            "`bash scripts/deps.sh browser`, or set QSTATS_CHROMIUM.";
        chromiumBinary = *found;
    }

    std::filesystem::path chromiumBinary;
};

}  // namespace qstats::testing
