// The text exposition format: families, escapes, values and histograms, byte for byte.
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qstats::metrics {
namespace {

TEST(exposition, familiesAndSamplesWithTheirEscapes) {
    exposition out;
    // Both samples go through this one handle, and the HELP and TYPE lines appear once, ahead of
    // them.
    metricFamily a =
        out.family("a_total", metricKind::counter, "Back\\slash, \"quotes\" and a\nline feed.");
    // A label value has its quotes escaped as well as backslash and line feed; the help text above
    // keeps its quotes as they are.
    a.sample({{"route", "/x\\y"}, {"code", "say \"hi\"\nthen"}}, std::uint64_t{7});
    // The largest 64-bit count must be printed as an integer: a double would round it up to
    // 18446744073709551616.
    a.sample({}, std::uint64_t{18446744073709551615u});
    // Empty help still yields a HELP line, ending in a space, and an empty label value is still
    // written out.
    out.family("b", metricKind::gauge, "").sample({{"v", ""}}, 0.25);
    EXPECT_EQ(out.text(),
              "# HELP a_total Back\\\\slash, \"quotes\" and a\\nline feed.\n"
              "# TYPE a_total counter\n"
              "a_total{route=\"/x\\\\y\",code=\"say \\\"hi\\\"\\nthen\"} 7\n"
              "a_total 18446744073709551615\n"
              "# HELP b \n"
              "# TYPE b gauge\n"
              "b{v=\"\"} 0.25\n");
}

TEST(exposition, valuesAreTheShortestTextThatReadsBackTheSame) {
    struct Case {
        double value;
        std::string text;
    };
    // 0.1 + 0.2 needs all 17 digits, since "0.3" reads back as a different double.
    const Case cases[] = {
        {0, "0"},
        {10, "10"},
        {0.005, "0.005"},
        {2.5, "2.5"},
        {1e-7, "1e-07"},
        {1797865138.52, "1797865138.52"},
        {-3, "-3"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        std::string out;
        appendValue(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

TEST(exposition, histogramBucketsAreCumulativeAndTheCountIsTheInfBucket) {
    exposition out;
    const double bounds[] = {0.005, 0.5, 10};
    // These are counts per bucket, one more than the bounds, the last being for values above 10.
    // Running totals give 2, 2 + 0 = 2, 2 + 3 = 5 and 5 + 1 = 6, and that 6 is also the count
    // line.
    const std::uint64_t counts[] = {2, 0, 3, 1};
    out.family("h_seconds", metricKind::histogram, "How long.").histogram(bounds, counts, 12.75);
    EXPECT_EQ(out.text(),
              "# HELP h_seconds How long.\n"
              "# TYPE h_seconds histogram\n"
              "h_seconds_bucket{le=\"0.005\"} 2\n"
              "h_seconds_bucket{le=\"0.5\"} 2\n"
              "h_seconds_bucket{le=\"10\"} 5\n"
              "h_seconds_bucket{le=\"+Inf\"} 6\n"
              "h_seconds_sum 12.75\n"
              "h_seconds_count 6\n");
}

}  // namespace
}  // namespace qstats::metrics
