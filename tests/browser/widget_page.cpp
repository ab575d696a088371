// What the browser tests share: the widget's example page, how to read the element's state.
#include "browser/widget_page.hpp"

#include <boost/json/array.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

namespace qstats::testing {

namespace json = boost::json;

namespace {

// What the example page's element points at; the tests point it at their own service.
constexpr std::string_view kExampleSrc = "http://localhost:8080/api/stats";

// The state, as a function of the element.
constexpr std::string_view kReadWidget = R"js(((host) => {
  const root = host.shadowRoot;
  const texts = (part) => [...root.querySelectorAll(`[part~=${part}]`)].map((e) => e.textContent);
  const time = root.querySelector('[part~=status] time');
  return {labels: texts('label'), values: texts('value'), status: texts('status')[0],
          readAt: time ? time.dateTime : '', time: time ? time.textContent : '',
          stale: host.hasAttribute('stale')};
}))js";

// Binary mode keeps the bytes unchanged, line ends included. A file that cannot be opened gives an
// empty string, not an error.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// kReadWidget is a parenthesized function, so appending `(element)` calls it with whatever that
// expression yields in the page.
widgetState readWidget(headlessChromium& browser, const std::string& element) {
    json::object o = browser.evaluate(std::string(kReadWidget) + "(" + element + ")").as_object();
    widgetState s;
    // The keys must match those kReadWidget returns: operator[] adds a null for a missing one
    // instead of reporting it.
    for (const auto& v : o["labels"].as_array()) s.labels.emplace_back(v.as_string());
    for (const auto& v : o["values"].as_array()) s.values.emplace_back(v.as_string());
    s.status = std::string(o["status"].as_string());
    // Empty, like the time below, while the status line holds no <time>.
    s.readAt = std::string(o["readAt"].as_string());
    s.time = std::string(o["time"].as_string());
    s.stale = o["stale"].as_bool();
    return s;
}

// Returns void because ASSERT_NE needs it. That assertion leaves only this function, so callers
// wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void writeExampleSite(const tempDir& dir, const std::string& statsUrl) {
    const std::filesystem::path shipped = QSTATS_WIDGET_DIR;
    for (const auto& entry : std::filesystem::directory_iterator(shipped)) {
        std::string bytes = readFile(entry.path());
        if (entry.path().filename() == "index.html") {
            // Only the first occurrence is replaced; the new address may differ in length.
            std::size_t at = bytes.find(kExampleSrc);
            ASSERT_NE(at, std::string::npos) << "the example page no longer reads " << kExampleSrc;
            bytes.replace(at, kExampleSrc.size(), statsUrl);
        }
        dir.write(entry.path().filename().string(), bytes);
    }
}

// Only builds the path, creating neither directory nor file: "widget-stale" becomes
// browser-screenshots/widget-stale.png under the current directory.
std::filesystem::path screenshotFile(const std::string& name) {
    auto file = std::filesystem::current_path() / "browser-screenshots" / (name + ".png");
    std::cout << "screenshot: " << file.string() << "\n";
    return file;
}

std::vector<std::string> consoleTexts(const headlessChromium& browser) {
    std::vector<std::string> texts;
    for (const auto& e : browser.events()) {
        if (e.at("method").as_string() != "Runtime.consoleAPICalled") continue;
        std::string text;
        // String arguments are joined without a separator and others are skipped: ("a", 1, "b")
        // gives "ab".
        for (const auto& arg : e.at("params").at("args").as_array())
            if (auto* v = arg.as_object().if_contains("value"); v && v->is_string())
                text += std::string(v->as_string());
        // Pushed even when empty, so the size counts the calls and can mark where later ones
        // begin.
        texts.push_back(text);
    }
    return texts;
}

}  // namespace qstats::testing
