// The Prometheus text exposition format, version 0.0.4: metric families written as text.
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace qstats::metrics {

namespace {

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later. The last return is reached only by a value that is none of the enumerators.
std::string_view kindName(metricKind kind) {
    switch (kind) {
        case metricKind::counter:
            return "counter";
        case metricKind::gauge:
            return "gauge";
        case metricKind::histogram:
            return "histogram";
    }
    return "untyped";
}

// One pass over the input, so the backslashes it adds are not escaped again. A raw line feed would
// end the line early and a raw quote would end the label value. With `quote` set, a\b"c becomes
// a\\b\"c; without it the quote stays as it is.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
    for (char c : text) {
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '\n') {
            out.append("\\n");
        } else if (quote && c == '"') {
            out.append("\\\"");
        } else {
            out.push_back(c);
        }
    }
}

void appendInteger(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error code is not looked at. to_chars writes no terminating zero; the returned pointer marks
    // the end.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

void appendEscapedHelp(std::string& out, std::string_view text) {
    appendEscaped(out, text, false);
}

void appendEscapedLabelValue(std::string& out, std::string_view text) {
    appendEscaped(out, text, true);
}

void appendValue(std::string& out, double value) {
    // Handled apart because to_chars would spell these "nan" and "inf", not in the format's way.
    if (std::isnan(value)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(value)) {
        out.append(value > 0 ? "+Inf" : "-Inf");
        return;
    }
    // The shortest form of a double takes at most 24 characters, sign and exponent included, so 32
    // are enough.
    char digits[32];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

metricFamily exposition::family(std::string_view name, metricKind kind, std::string_view help) {
    text_.append("# HELP ");
    text_.append(name);
    text_.push_back(' ');
    appendEscapedHelp(text_, help);
    text_.append("\n# TYPE ");
    text_.append(name);
    text_.push_back(' ');
    text_.append(kindName(kind));
    text_.push_back('\n');
    // The result keeps a reference to this object and a view of `name`, not a copy.
    return metricFamily(*this, name);
}

void exposition::head(std::string_view series, std::initializer_list<label> labels) {
    text_.append(series);
    if (labels.size() > 0) {
        // The first label is preceded by the opening brace and later ones by a comma, giving
        // x{a="1",b="2"}. Without labels there are no braces at all.
        char separator = '{';
        for (const label& l : labels) {
            text_.push_back(separator);
            separator = ',';
            text_.append(l.name);
            text_.append("=\"");
            appendEscapedLabelValue(text_, l.value);
            text_.push_back('"');
        }
        text_.push_back('}');
    }
    text_.push_back(' ');
}

// Counts have their own overload because a double holds whole numbers exactly only up to 2^53.
void metricFamily::sample(std::initializer_list<label> labels, std::uint64_t value) {
    out_.head(name_, labels);
    appendInteger(out_.text_, value);
    out_.text_.push_back('\n');
}

void metricFamily::sample(std::initializer_list<label> labels, double value) {
    out_.head(name_, labels);
    appendValue(out_.text_, value);
    out_.text_.push_back('\n');
}

// With bounds 0.005 and 0.01 and counts 2, 3 and 1, the buckets read 2, 5 and 6 (+Inf), and _count
// is 6.
void metricFamily::histogram(std::span<const double> bounds, std::span<const std::uint64_t> counts,
                             double sum) {
    std::string series(name_);
    // Each call cuts `series` back to the family name and adds the new suffix, so one buffer
    // serves all lines; the temporary metricFamily views it only during the call. `value` is auto
    // so that counts and the sum each reach their own overload of sample().
    auto line = [&](std::string_view suffix, std::initializer_list<label> labels, auto value) {
        series.resize(name_.size());
        series.append(suffix);
        metricFamily(out_, series).sample(labels, value);
    };
    std::uint64_t cumulative = 0;
    std::string bound;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        // A bound with no count of its own adds 0, so a short `counts` is never read past its end.
        cumulative += i < counts.size() ? counts[i] : 0;
        bound.clear();
        appendValue(bound, bounds[i]);
        line("_bucket", {{"le", bound}}, cumulative);
    }
    // Whatever lies past the last bound goes into +Inf alone.
    for (std::size_t i = bounds.size(); i < counts.size(); ++i) cumulative += counts[i];
    line("_bucket", {{"le", "+Inf"}}, cumulative);
    line("_sum", {}, sum);
    line("_count", {}, cumulative);
}

}  // namespace qstats::metrics
