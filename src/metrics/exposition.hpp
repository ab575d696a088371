// The Prometheus text exposition format, version 0.0.4: metric families written as text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qstats::metrics {

// The Content-Type of a scrape in this format.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

enum class metricKind { counter, gauge, histogram };

struct label {
    std::string_view name;
    std::string_view value;
};

class exposition;

// The family that exposition::family began: its samples, each a line under its name
// ("name{a="x",b="y"} value"). Used before the next family begins, while the name given
// there is valid.
class metricFamily {
public:
    void sample(std::initializer_list<label> labels, std::uint64_t value);
    void sample(std::initializer_list<label> labels, double value);
    // A histogram's samples: "<name>_bucket" for each upper bound of `bounds` (ascending)
    // and "+Inf", each counting the observations up to it; then "<name>_sum" and
    // "<name>_count". `counts` holds how many fell in each bucket alone, one count more than
    // `bounds` (the last above every bound); _count is their total, so that it always equals
    // the +Inf bucket.
    void histogram(std::span<const double> bounds, std::span<const std::uint64_t> counts,
                   double sum);

private:
    friend class exposition;
    metricFamily(exposition& out, std::string_view name) : out_(out), name_(name) {}

    exposition& out_;
    std::string_view name_;
};

// Appends metric families to a text: for each, its "# HELP" and "# TYPE" lines, then its
// samples. HELP texts and label values are escaped as the format wants; metric and label
// names are the caller's constants and are written as they are. Cannot fail. One writer per
// text; not thread-safe.
class exposition {
public:
    // Begins the family `name`: its samples follow through what this returns, all of them
    // before the next family.
    metricFamily family(std::string_view name, metricKind kind, std::string_view help);

    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }

private:
    friend class metricFamily;
    void head(std::string_view series, std::initializer_list<label> labels);
    std::string text_;
};

// The escapes of the format: in a HELP text a backslash and a line feed ("\\", "\n"); in a
// label value those and the double quote ("\""). Every other byte is copied as it is.
void appendEscapedHelp(std::string& out, std::string_view text);
void appendEscapedLabelValue(std::string& out, std::string_view text);
// A sample value or a bound: the shortest text that reads back as the same double ("0.005",
// "10", "1e-07"), "+Inf", "-Inf" or "NaN".
void appendValue(std::string& out, double value);

}  // namespace qstats::metrics
