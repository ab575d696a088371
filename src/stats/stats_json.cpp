// The snapshot's JSON form: written for clients, read (streaming) from the upstream body.
#include "stats/stats_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "json/feed_shaper.hpp"
#include "json/key_fold.hpp"
#include "json/syntax_context.hpp"

namespace qstats::stats {
namespace {

namespace bjson = boost::json;
using bjson::error_code;
using bjson::string_view;

constexpr std::size_t kMaxDepth = 10000;
// Longer number texts are cut in error messages; a hostile body could send megabytes.
constexpr std::size_t kMaxNumberText = 256;
// No key longer than this can match a field, even with every 's' written as U+017F.
constexpr std::size_t kMaxKeyBytes = 64;

// The record's fields in order. Index 0 is the bool; the rest are counts.
struct fieldInfo {
    std::string_view key;
    std::string_view folded;  // the key in lower case
    std::int64_t PunishmentStats::*count;
};
constexpr std::array<fieldInfo, 6> kFields{{
    {"success", "success", nullptr},
    {"watchdog_lastMinute", "watchdog_lastminute", &PunishmentStats::WatchdogLastMinute},
    {"watchdog_rollingDaily", "watchdog_rollingdaily", &PunishmentStats::WatchdogRollingDaily},
    {"watchdog_total", "watchdog_total", &PunishmentStats::WatchdogTotal},
    {"staff_rollingDaily", "staff_rollingdaily", &PunishmentStats::StaffRollingDaily},
    {"staff_total", "staff_total", &PunishmentStats::StaffTotal},
}};
constexpr int kNoField = -1;
constexpr int kSuccessField = 0;

void appendInt(std::string& out, std::int64_t value) {
    char digits[std::numeric_limits<std::int64_t>::digits10 + 2];  // sign and 19 digits
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The field for an object key: an exact match first, else one without regard to case. No two
// field keys fold alike, so the folded match is unique and includes the exact one.
int matchField(std::string_view key) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (key == kFields[i].key) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (json::equalFoldKey(key, kFields[i].folded)) return static_cast<int>(i);
    }
    return kNoField;
}

// The SAX handler: fills the record from the top-level object and notes the first type
// error, but never stops the parser, so that a later syntax error still wins.
class recordFiller {
public:
    // NOLINTBEGIN(readability-identifier-naming): the names that Boost.JSON's basic_parser
    // reads from its handler, here and in the callbacks below
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    // NOLINTEND(readability-identifier-naming)

    PunishmentStats record;
    std::optional<std::string> typeError;

    bool inObject() const { return !open_.empty() && open_.back(); }
    bool afterKey() const { return afterKey_; }

    // NOLINTBEGIN(readability-identifier-naming)
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return begin(false); }
    bool on_array_end(std::size_t, error_code&) { return end(); }
    bool on_object_begin(error_code&) { return begin(true); }
    bool on_object_end(std::size_t, error_code&) { return end(); }
    bool on_string_part(string_view, std::size_t, error_code&) { return true; }
    bool on_string(string_view, std::size_t, error_code&) { return scalar("string"); }
    bool on_key_part(string_view s, std::size_t, error_code&) { return keyPart(s); }
    bool on_key(string_view s, std::size_t, error_code&) {
        keyPart(s);
        if (atMember()) field_ = keyTooLong_ ? kNoField : matchField(key_);
        key_.clear();
        keyTooLong_ = false;
        afterKey_ = true;
        return true;
    }
    bool on_number_part(string_view s, error_code&) { return numberPart(s); }
    bool on_int64(std::int64_t value, string_view, error_code&) {
        if (!atMember() || field_ == kSuccessField || field_ == kNoField) return scalar("number");
        record.*kFields[field_].count = value;
        number_.clear();
        return scalar(nullptr);
    }
    bool on_uint64(std::uint64_t, string_view s, error_code&) { return outOfRange(s); }
    bool on_double(double, string_view s, error_code&) { return outOfRange(s); }
    bool on_bool(bool value, error_code&) {
        if (atMember() && field_ == kSuccessField) {
            record.Success = value;
            return scalar(nullptr);
        }
        return scalar("bool");
    }
    bool on_null(error_code&) { return scalar(nullptr); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
    // NOLINTEND(readability-identifier-naming)

private:
    // A value directly inside the top-level object, i.e. a record member.
    bool atMember() const { return open_.size() == 1 && open_.front(); }

    // Records `kind` as a type error for where the value stands (unless one came before).
    void mismatch(const std::string& kind) {
        if (typeError) return;
        if (open_.empty()) {
            typeError = "cannot read " + kind + " into value of type PunishmentStats";
        } else {
            const char* type = field_ == kSuccessField ? "bool" : "int64";
            typeError = "cannot read " + kind + " into PunishmentStats." +
                        std::string(kFields[field_].key) + " of type " + type;
        }
    }

    // A complete scalar; `kind` names it when it does not fit where it stands (null for
    // "it fits", which null always does).
    bool scalar(const char* kind) {
        if (kind != nullptr && (open_.empty() || (atMember() && field_ != kNoField))) {
            mismatch(kind);
        }
        number_.clear();
        afterKey_ = false;
        if (atMember()) field_ = kNoField;
        return true;
    }

    bool begin(bool object) {
        if (open_.empty() ? !object : atMember() && field_ != kNoField) {
            mismatch(object ? "object" : "array");
        }
        if (atMember()) field_ = kNoField;
        open_.push_back(object);
        afterKey_ = false;
        return true;
    }

    bool end() {
        open_.pop_back();
        afterKey_ = false;
        return true;
    }

    bool keyPart(string_view s) {
        if (!atMember() || keyTooLong_) return true;
        if (key_.size() + s.size() > kMaxKeyBytes) {
            keyTooLong_ = true;
            key_.clear();
            return true;
        }
        key_.append(s.data(), s.size());
        return true;
    }

    // The number's text is kept only while it may end up in a type error.
    bool numberPart(string_view s) {
        if (!atMember() || field_ <= kSuccessField || typeError) return true;
        if (number_.size() < kMaxNumberText) {
            number_.append(s.data(), std::min(s.size(), kMaxNumberText - number_.size()));
            if (number_.size() == kMaxNumberText) number_ += "...";
        }
        return true;
    }

    // A number with a fraction or exponent, or beyond the int64 range.
    bool outOfRange(string_view s) {
        if (!atMember() || field_ <= kSuccessField) return scalar("number");
        numberPart(s);
        const std::string kind = "number " + number_;
        return scalar(kind.c_str());
    }

    std::vector<bool> open_;  // the open containers, outermost first; true for an object
    int field_ = kNoField;    // the member whose value comes next
    bool afterKey_ = false;
    std::string key_;
    bool keyTooLong_ = false;
    std::string number_;
};

bjson::parse_options parseOptions() {
    bjson::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_invalid_utf8 = true;
    return options;
}

}  // namespace

void appendStatsJson(std::string& out, const PunishmentStats& stats) {
    // The fixed text is under 140 bytes; each count takes at most 20.
    out.reserve(out.size() + 140 + 5 * 20);
    out += stats.Success ? R"({"success":true,"watchdog_lastMinute":)"
                         : R"({"success":false,"watchdog_lastMinute":)";
    appendInt(out, stats.WatchdogLastMinute);
    out += R"(,"watchdog_rollingDaily":)";
    appendInt(out, stats.WatchdogRollingDaily);
    out += R"(,"watchdog_total":)";
    appendInt(out, stats.WatchdogTotal);
    out += R"(,"staff_rollingDaily":)";
    appendInt(out, stats.StaffRollingDaily);
    out += R"(,"staff_total":)";
    appendInt(out, stats.StaffTotal);
    out += '}';
}

std::string statsJson(const PunishmentStats& stats) {
    std::string out;
    appendStatsJson(out, stats);
    return out;
}

struct statsReader::readerState {
    bjson::basic_parser<recordFiller> parser{parseOptions()};
    json::feedShaper shaper;
    json::syntaxContext context;  // as of the bytes the parser has taken so far
    readProgress progress = readProgress::needMore;
    std::string syntaxError;

    // Feeds every piece the shaper releases, until the value ends or fails.
    readProgress drain() {
        for (std::string_view piece = shaper.next(); !piece.empty(); piece = shaper.next()) {
            if (!write(piece, true)) break;
        }
        return progress;
    }

    // One write_some; false once the parser wants no more.
    bool write(std::string_view piece, bool more) {
        error_code ec;
        const std::size_t used = parser.write_some(more, piece.data(), piece.size(), ec);
        if (ec) {
            fail(piece, used, ec);
            return false;
        }
        if (parser.done()) {
            progress = readProgress::complete;
            return false;
        }
        context.step(piece);
        return true;
    }

    // On failure write_some returns the offset of the byte it stopped at.
    void fail(std::string_view piece, std::size_t used, const error_code& ec) {
        progress = readProgress::failed;
        context.step(piece.substr(0, used));
        if (ec == bjson::error::exponent_overflow) {
            // Boost keeps exponents in an int, a limit of its own rather than of JSON. The
            // byte it stops at is a digit or the one after the number, so none is named.
            syntaxError = "exponent out of range in numeric literal";
        } else if (used >= piece.size()) {
            syntaxError = context.sawValue() ? "unexpected EOF" : "EOF";
        } else if (ec == bjson::error::too_deep) {
            syntaxError = "nesting deeper than " + std::to_string(kMaxDepth) + " levels at " +
                          json::quoteByte(piece[used]);
        } else {
            const recordFiller& h = parser.handler();
            syntaxError = context.describe(piece[used], h.inObject(), h.afterKey());
        }
    }
};

statsReader::statsReader() : impl_(std::make_unique<readerState>()) {}
statsReader::~statsReader() = default;

statsReader::readProgress statsReader::feed(std::string_view chunk) {
    if (impl_->progress != readProgress::needMore || chunk.empty()) return impl_->progress;
    impl_->shaper.push(chunk);
    return impl_->drain();
}

base::fallible<PunishmentStats> statsReader::finish() {
    readerState& impl = *impl_;
    if (impl.progress == readProgress::needMore) {
        impl.shaper.finish();
        if (impl.drain() == readProgress::needMore) impl.write(std::string_view("", 0), false);
    }
    if (impl.progress == readProgress::failed) return base::fail(impl.syntaxError);
    const recordFiller& h = impl.parser.handler();
    if (h.typeError) return base::fail(*h.typeError);
    return h.record;
}

base::fallible<PunishmentStats> readStatsJson(std::string_view body) {
    statsReader reader;
    reader.feed(body);
    return reader.finish();
}

}  // namespace qstats::stats
