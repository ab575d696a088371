// The widget as a screen reader meets it: the browser's accessibility tree, read over the
// DevTools protocol, each read answered by the test on virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "browser/scripted_widget.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using ::testing::ElementsAre;

// A named region of the page and the terms (the figures' labels) inside it.
struct region {
    std::string name;
    std::vector<std::string> terms;
    bool operator==(const region&) const = default;
};

std::ostream& operator<<(std::ostream& out, const region& r) {
    out << '"' << r.name << "\" with";
    for (const auto& t : r.terms) out << " \"" << t << '"';
    return out;
}

std::string nameOf(const json::object& node) {
    const auto* name = node.if_contains("name");
    if (!name || !name->as_object().if_contains("value")) return "";
    const auto& value = name->as_object().at("value");
    return value.is_string() ? std::string(value.as_string()) : "";
}

std::string roleOf(const json::object& node) {
    return std::string(node.at("role").as_object().at("value").as_string());
}

// The regions of the page's accessibility tree, in the tree's order, each with the terms of
// its subtree.
std::vector<region> regions(headlessChromium& browser) {
    json::object tree = browser.call("Accessibility.getFullAXTree");
    std::map<std::string, const json::object*> byId;
    for (const auto& n : tree.at("nodes").as_array())
        byId[std::string(n.at("nodeId").as_string())] = &n.as_object();
    auto termsUnder = [&](const json::object& top) {
        std::vector<std::string> terms;
        std::vector<const json::object*> pending{&top};
        while (!pending.empty()) {
            const json::object* node = pending.back();
            pending.pop_back();
            if (roleOf(*node) == "term") terms.push_back(nameOf(*node));
            const auto& children = node->at("childIds").as_array();
            // Last first onto the stack, so that the first child comes out first.
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                if (auto found = byId.find(std::string(it->as_string())); found != byId.end())
                    pending.push_back(found->second);
        }
        return terms;
    };
    std::vector<region> found;
    for (const auto& n : tree.at("nodes").as_array()) {
        const json::object& node = n.as_object();
        if (!node.at("ignored").as_bool() && roleOf(node) == "region")
            found.push_back({nameOf(node), termsUnder(node)});
    }
    return found;
}

// A screen reader names the box before it reads the numbers in it: the figures sit in a
// region named by the label-name text, or its English default.
TEST_F(scriptedWidget, theFiguresSitInARegionNamedByItsLabelText) {
    siteDir.write("named.html",
                  "<!doctype html>\n<html lang=\"de\">\n<head><meta charset=\"utf-8\">"
                  "<script type=\"module\" src=\"quorbex-stats.js\"></script></head>\n<body>\n"
                  "<quorbex-stats id=\"plain\" src=\"" +
                      statsUrl +
                      "\"></quorbex-stats>\n"
                      "<quorbex-stats id=\"named\" src=\"" +
                      statsUrl +
                      "\" label-name=\"Sperren im Quorbex-Netz\" "
                      "label-staff-total=\"Team-Sperren, gesamt\"></quorbex-stats>\n"
                      "</body>\n</html>\n");
    open("/named.html");
    ASSERT_EQ(advance(5s, snapshot(sampleStats())), 2);
    browser->call("Accessibility.enable");

    std::vector<std::string> germanTerms = kLabels;
    germanTerms.back() = "Team-Sperren, gesamt";
    EXPECT_THAT(regions(*browser), ElementsAre(region{"Quorbex punishment statistics", kLabels},
                                               region{"Sperren im Quorbex-Netz", germanTerms}));

    // A text changed later names it at once; an empty or removed one gives the default.
    struct testCase {
        const char* change;  // run on the element `w`
        std::string name;
    };
    const testCase cases[] = {
        {"w.setAttribute('label-name', 'Quorbex-Statistik')", "Quorbex-Statistik"},
        {"w.setAttribute('label-name', '')", "Quorbex punishment statistics"},
        {"w.setAttribute('label-name', 'Wieder da')", "Wieder da"},
        {"w.removeAttribute('label-name')", "Quorbex punishment statistics"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        browser->evaluate(std::string("{ const w = document.getElementById('named'); ") + c.change +
                          "; }");
        std::vector<region> now = regions(*browser);
        ASSERT_EQ(now.size(), 2u);
        EXPECT_EQ(now[1].name, c.name);
    }
}

}  // namespace
}  // namespace qstats::testing
