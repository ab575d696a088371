// A fixture for the browser tests that answer each of the widget's reads themselves,
// through the DevTools protocol, on the page's virtual clock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "browser/widget_page.hpp"
#include "stats/stats_json.hpp"
#include "support/static_site.hpp"

namespace qstats::testing {

// The widget's directory as shipped, served from one origin, with the statistics read at an
// address on another that nothing serves: the test answers each read itself, and the page's
// clock is virtual, so ten seconds between reads pass in a moment. A test adds pages of its
// own to siteDir (pointed at statsUrl), then opens one. Test thread only.
class scriptedWidget : public browserWidget {
protected:
    // One answer to a read.
    struct readAnswer {
        readAnswer(int status, std::string body, bool cors = true)
            : status(status), body(std::move(body)), cors(cors) {}
        int status;
        std::string body;
        bool cors;                  // with Access-Control-Allow-Origin: *
        bool networkError = false;  // no answer at all
    };

    void SetUp() override;

    // Loads `path` of the site (the example page by default) in a fresh browser whose reader
    // reads `options.language`, and stops the page's clock (at clockStart, when that is set):
    // its first reads wait, unanswered, for advance().
    void open(const std::string& path = "/", chromiumOptions options = {});

    static readAnswer snapshot(const stats::PunishmentStats& stats);
    static readAnswer noAnswer();

    // Lets `span` of the page's time pass, giving each read `answer`; how many reads came.
    int advance(std::chrono::milliseconds span, const readAnswer& answer);

    // Where the page's clock starts when open() stops it; none: the time it is.
    std::optional<std::chrono::system_clock::time_point> clockStart;
    std::string statsUrl;
    tempDir siteDir;
    std::unique_ptr<staticSite> site;
    std::unique_ptr<headlessChromium> browser;
};

}  // namespace qstats::testing
