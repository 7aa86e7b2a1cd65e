/*
 * Converts a recording Session to and from JSON text. Writing goes through Out, a streaming writer
 * that emits keys in a fixed order, in compact or two-space pretty form, writes non-finite numbers
 * as null and replaces bytes that are not UTF-8 with U+FFFD. Reading runs a SAX parse through
 * Reader, which builds the document, caps its depth and records the path of every key repeated
 * within one object. Fields then turns a repeat of a known field into an error, and parse_session
 * checks each field's type. format_f64 gives the number spelling, and status words map to
 * SessionStatus by position.
 */
#include "note/session.h"

#include "base/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace zelqo_desktop_lib::note {
namespace {

using nlohmann::json;

// Position equals the SessionStatus value: status_word indexes by the cast enum and
// parse_status_word casts the index back, so the order must follow the enum's numbering.
constexpr std::string_view kStatusWords[] = {"recording", "interrupted", "stopped", "ready",
                                             "uploading", "uploaded",    "failed"};

// Deeper documents are refused on reading, so the recursive writer below stays shallow.
constexpr std::size_t kMaxDepth = zelqo::kMaxJsonDepth;

IoError invalid_data(std::string message) { return IoError{IoErrorKind::InvalidData, std::move(message)}; }

// Writes JSON text in the compact form or the two-space pretty form.
class Out {
 public:
  explicit Out(bool pretty) : pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void key(std::string_view k) {
    element();
    quoted(k);
    s_ += pretty_ ? ": " : ":";
    // Tells the next element() call that a value follows a key, so no comma or line break goes
    // between them.
    after_key_ = true;
  }

  void string(std::string_view v) {
    element();
    quoted(v);
  }
  void null() { raw("null"); }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void u64(std::uint64_t v) { raw(std::to_string(v)); }
  void i64(std::int64_t v) { raw(std::to_string(v)); }
  // Infinity and NaN have no JSON form and are written as null; parse_session reads a null
  // duration back as 0.
  void f64(double v) {
    if (std::isfinite(v)) {
      raw(format_f64(v));
    } else {
      raw("null");
    }
  }
  void opt_string(const std::optional<std::string>& v) {
    if (v) {
      string(*v);
    } else {
      null();
    }
  }

  // A stored JSON value, its objects' keys in the order the value holds them (ascending byte
  // order for the calendar event a record stores).
  template <class Json>
  void value(const Json& v) {
    // Templated so both json and ordered_json values are written with their own member order.
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
        null();
        break;
      case nlohmann::detail::value_t::boolean:
        boolean(v.template get<bool>());
        break;
      case nlohmann::detail::value_t::number_integer:
        i64(v.template get<std::int64_t>());
        break;
      case nlohmann::detail::value_t::number_unsigned:
        u64(v.template get<std::uint64_t>());
        break;
      case nlohmann::detail::value_t::number_float:
        f64(v.template get<double>());
        break;
      case nlohmann::detail::value_t::string:
        string(v.template get_ref<const std::string&>());
        break;
      case nlohmann::detail::value_t::array:
        begin_array();
        for (const auto& e : v) value(e);
        end_array();
        break;
      case nlohmann::detail::value_t::object:
        begin_object();
        for (const auto& [k, e] : v.items()) {
          key(k);
          value(e);
        }
        end_object();
        break;
      case nlohmann::detail::value_t::binary:
        // Never produced by the parser; write the bytes as an array of numbers.
        begin_array();
        // Each byte is written as an unsigned number.
        for (auto b : v.get_binary()) u64(b);
        end_array();
        break;
    }
  }

  std::string take() { return std::move(s_); }

 private:
  // Pushes true for the new container, meaning no element has been written in it yet.
  void open(char c) {
    element();
    s_ += c;
    first_.push_back(true);
  }
  void close(char c) {
    // An empty container closes on the same line, e.g. "[]". A non-empty one in pretty form gets a
    // line break and the indent of its parent, since the flag is popped before indent().
    bool empty = first_.back();
    first_.pop_back();
    if (!empty && pretty_) {
      s_ += '\n';
      indent();
    }
    s_ += c;
  }
  // Separator and line break before a member or an array element (not after a key).
  void element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // A top-level value has no container and needs no separator.
    if (first_.empty()) return;
    if (!first_.back()) s_ += ',';
    first_.back() = false;
    if (pretty_) {
      s_ += '\n';
      indent();
    }
  }
  void raw(std::string_view text) {
    element();
    s_ += text;
  }
  // Two spaces per open container.
  void indent() { s_.append(first_.size() * 2, ' '); }

  void quoted(std::string_view v) {
    static const char* hex = "0123456789abcdef";
    s_ += '"';
    std::size_t i = 0;
    while (i < v.size()) {
      auto c = static_cast<unsigned char>(v[i]);
      if (c < 0x80) {
        switch (c) {
          case '"': s_ += "\\\""; break;
          case '\\': s_ += "\\\\"; break;
          case '\b': s_ += "\\b"; break;
          case '\f': s_ += "\\f"; break;
          case '\n': s_ += "\\n"; break;
          case '\r': s_ += "\\r"; break;
          case '\t': s_ += "\\t"; break;
          default:
            if (c < 0x20) {
              s_ += "\\u00";
              s_ += hex[c >> 4];
              s_ += hex[c & 0xf];
            } else {
              s_ += static_cast<char>(c);
            }
        }
        ++i;
        continue;
      }
      const zelqo::utf8::Decoded d = zelqo::utf8::decode_at(v, i);
      // Not UTF-8: written as U+FFFD so the file still reads back.
      if (d.valid)
        s_.append(v.substr(i, d.size));
      else
        zelqo::utf8::append(s_, zelqo::utf8::kReplacement);
      i += d.size;
    }
    s_ += '"';
  }

  bool pretty_;
  bool after_key_ = false;
  // One flag per open container, true until its first element is written.
  std::vector<bool> first_;
  std::string s_;
};

// Writes every attachment field in a fixed order; an absent remote id is written as null.
void write_attachment(Out& o, const LocalAttachment& a) {
  o.begin_object();
  o.key("id");
  o.string(a.id);
  o.key("name");
  o.string(a.name);
  o.key("file");
  o.string(a.file);
  o.key("sizeBytes");
  o.u64(a.size_bytes);
  o.key("contentType");
  o.string(a.content_type);
  o.key("remoteId");
  o.opt_string(a.remote_id);
  o.key("uploaded");
  o.boolean(a.uploaded);
  o.end_object();
}

// Writes all fields of the session in a fixed order, including empty arrays and absent optionals
// as null, so every record has the same shape.
std::string write_session(const Session& s, bool pretty) {
  Out o(pretty);
  o.begin_object();
  o.key("id");
  o.string(s.id);
  o.key("status");
  o.string(status_word(s.status));
  o.key("startedAt");
  o.string(s.started_at);
  o.key("durationSeconds");
  o.f64(s.duration_seconds);
  o.key("title");
  o.opt_string(s.title);
  o.key("folderId");
  o.opt_string(s.folder_id);
  o.key("userNotes");
  o.opt_string(s.user_notes);
  o.key("chunks");
  o.begin_array();
  for (const auto& c : s.chunks) o.string(c);
  o.end_array();
  o.key("meetingId");
  o.opt_string(s.meeting_id);
  o.key("uploadedChunks");
  o.begin_array();
  for (auto c : s.uploaded_chunks) o.u64(c);
  o.end_array();
  o.key("lastError");
  o.opt_string(s.last_error);
  o.key("calendarEvent");
  if (s.calendar_event) {
    o.value(*s.calendar_event);
  } else {
    o.null();
  }
  o.key("attachments");
  o.begin_array();
  for (const auto& a : s.attachments) write_attachment(o, a);
  o.end_array();
  o.end_object();
  return o.take();
}

// Builds the document and notes every key that repeats inside one object (by its path),
// because the object map keeps only one of them.
class Reader final : public nlohmann::json_sax<json> {
 public:
  // Each scalar is placed into the container on top of the stack, or becomes the root.
  bool null() override { return add(json(nullptr)); }
  bool boolean(bool v) override { return add(json(v)); }
  bool number_integer(number_integer_t v) override { return add(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(json(v)); }
  bool string(string_t& v) override { return add(json(std::move(v))); }
  // The JSON text parser never sends binary; refusing it keeps binary values out of the stored
  // document.
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    json& top = *stack_.back();
    // The repeat is noted by path before the value is assigned, e.g. "/attachments/0/id". Because
    // insert assigns under the key again, the later value replaces the earlier one.
    if (top.contains(k)) duplicates_.push_back(path() + "/" + k);
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The first message is kept; returning false stops the parse.
    return fail(e.what());
  }

  json root;
  std::vector<std::string> duplicates_;
  std::string error_;

 private:
  bool fail(std::string message) {
    // Only the first failure is kept, so the message names where parsing first went wrong.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Places a value and reports its path token: an array index for arrays, the pending key for
  // objects. The pointers kept on stack_ stay valid because values are added only to the innermost
  // open container, never to a parent while a child is open.
  json* insert(json&& v, std::string& token) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      token = std::to_string(top.size());
      top.push_back(std::move(v));
      return &top.back();
    }
    token = key_;
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  bool add(json&& v) {
    std::string token;
    insert(std::move(v), token);
    return true;
  }

  bool open(json&& v) {
    // Depth is checked before inserting, so at most kMaxDepth containers are open at once.
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    std::string token;
    json* slot = insert(std::move(v), token);
    stack_.push_back(slot);
    tokens_.push_back(std::move(token));
    return true;
  }

  bool close() {
    stack_.pop_back();
    tokens_.pop_back();
    return true;
  }

  std::string path() const {
    std::string p;
    // Starts at 1 to skip the root's empty token, so a root member "x" has the path "/x".
    for (std::size_t i = 1; i < tokens_.size(); ++i) p += "/" + tokens_[i];
    return p;
  }

  std::vector<json*> stack_;
  std::vector<std::string> tokens_;
  std::string key_;
};

std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a floating-point number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "an unexpected value";
  }
}

IoError wrong_type(std::string_view field, const json& v, std::string_view expected) {
  return invalid_data("invalid type for `" + std::string(field) + "`: " + type_name(v) + ", expected " +
                      std::string(expected));
}

// The fields of one record object, checked against the repeated keys found while parsing.
class Fields {
 public:
  // Keeps only the duplicates directly under prefix whose remaining part is a known field. With
  // prefix "/attachments/0", "/attachments/0/id" is an error, while "/attachments/01/id" fails the
  // "/" check and "/attachments/0/extra" is not a known field. Deeper paths such as
  // "/calendarEvent/id" under the root never equal a field name. Only the first match is reported.
  Fields(const json& obj, std::string prefix, const std::vector<std::string>& duplicates,
         std::initializer_list<std::string_view> known)
      : obj_(obj) {
    for (const auto& d : duplicates) {
      if (d.size() <= prefix.size() + 1 || d.compare(0, prefix.size(), prefix) != 0 || d[prefix.size()] != '/') {
        continue;
      }
      std::string_view k = std::string_view(d).substr(prefix.size() + 1);
      for (auto name : known) {
        if (k == name) {
          error_ = invalid_data("duplicate field `" + std::string(name) + "`");
          return;
        }
      }
    }
  }

  const std::optional<IoError>& error() const { return error_; }

  const json* find(std::string_view key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }

  zelqo::Result<std::string, IoError> required_string(std::string_view key) const {
    const json* v = find(key);
    if (!v) return zelqo::err(missing(key));
    if (!v->is_string()) return zelqo::err(wrong_type(key, *v, "a string"));
    return v->get<std::string>();
  }

  zelqo::Result<std::optional<std::string>, IoError> optional_string(std::string_view key) const {
    const json* v = find(key);
    // A missing key and null both give no value.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return zelqo::err(wrong_type(key, *v, "a string"));
    return std::optional<std::string>{v->get<std::string>()};
  }

  static IoError missing(std::string_view key) {
    return invalid_data("missing field `" + std::string(key) + "`");
  }

 private:
  const json& obj_;
  std::optional<IoError> error_;
};

zelqo::Result<std::uint64_t, IoError> as_u64(std::string_view field, const json& v) {
  // Only unsigned integers pass, so -1 and 3.0 are refused.
  if (!v.is_number_unsigned()) return zelqo::err(wrong_type(field, v, "an unsigned integer"));
  return v.get<std::uint64_t>();
}

zelqo::Result<LocalAttachment, IoError> read_attachment(const json& v, std::size_t index,
                                                        const std::vector<std::string>& duplicates) {
  // The non-object case is reported under the "attachments" field.
  if (!v.is_object()) return zelqo::err(wrong_type("attachments", v, "struct LocalAttachment"));
  Fields f(v, "/attachments/" + std::to_string(index), duplicates,
           {"id", "name", "file", "sizeBytes", "contentType", "remoteId", "uploaded"});
  if (f.error()) return zelqo::err(*f.error());
  LocalAttachment a;
  ZELQO_TRY(a.id, f.required_string("id"));
  ZELQO_TRY(a.name, f.required_string("name"));
  ZELQO_TRY(a.file, f.required_string("file"));
  const json* size = f.find("sizeBytes");
  if (!size) return zelqo::err(Fields::missing("sizeBytes"));
  ZELQO_TRY(a.size_bytes, as_u64("sizeBytes", *size));
  ZELQO_TRY(a.content_type, f.required_string("contentType"));
  ZELQO_TRY(a.remote_id, f.optional_string("remoteId"));
  // "uploaded" is optional and keeps the default when absent; only its type is checked.
  if (const json* up = f.find("uploaded")) {
    if (!up->is_boolean()) return zelqo::err(wrong_type("uploaded", *up, "a boolean"));
    a.uploaded = up->get<bool>();
  }
  return a;
}

}  // namespace

IoError io_error_from_errno(int errnum, std::string_view context) {
  // Only ENOENT becomes NotFound. The context, when given, prefixes the system message.
  IoErrorKind kind = errnum == ENOENT ? IoErrorKind::NotFound : IoErrorKind::Other;
  std::string msg = std::strerror(errnum);
  if (!context.empty()) msg = std::string(context) + ": " + msg;
  return IoError{kind, std::move(msg)};
}

std::string_view status_word(SessionStatus status) {
  auto i = static_cast<std::size_t>(status);
  // An out-of-range status is written as the first word, "recording".
  return i < std::size(kStatusWords) ? kStatusWords[i] : kStatusWords[0];
}

std::optional<SessionStatus> parse_status_word(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kStatusWords); ++i) {
    if (kStatusWords[i] == word) return static_cast<SessionStatus>(i);
  }
  return std::nullopt;
}

// Spells a double so that it reads back to the same value. It starts from the shortest round-trip
// scientific digits, then places the point: plain form for decimal exponents up to 16, "0.000ddd"
// down to four leading zeros, and "de±n" beyond. For example, 123450 comes out as "1.2345e+05" and
// becomes "123450.0", 1.5 stays "1.5", 0.5 gives "0.5", and 1e-7 gives "1e-7".
std::string format_f64(double value) {
  // Zero is handled apart to keep its sign and a ".0" that marks it as floating-point.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, e.g. "-1.234e+05".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  auto exp_text = sci.substr(e_pos + 1);
  // from_chars does not take a leading "+", so "+05" is reduced to "05".
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  // value = digits × 10^k; kk is the position of the decimal point after the first digit run.
  const int length = static_cast<int>(digits.size());
  // kk is the count of digits before the point. For "12345" with exponent 5, kk is 6 and k is 1,
  // so one zero is appended.
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string session_file_text(const Session& session) { return write_session(session, true); }

std::string session_json(const Session& session) { return write_session(session, false); }

nlohmann::ordered_json session_value(const Session& session) {
  // Parsed back from the compact text so the value is exactly what the text says.
  return nlohmann::ordered_json::parse(session_json(session));
}

zelqo::Result<Session, IoError> parse_session(std::string_view text) {
  // A byte-order mark is not JSON white space.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    // A byte-order mark is refused with the same message as a failure at the first character.
    return zelqo::err(invalid_data("expected value at line 1 column 1"));
  }
  Reader reader;
  // Strict parsing refuses trailing text after the value, and comments are not allowed.
  bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
  if (!ok) return zelqo::err(invalid_data(reader.error_.empty() ? "invalid JSON" : reader.error_));
  const json& root = reader.root;
  if (!root.is_object()) return zelqo::err(wrong_type("session", root, "struct Session"));

  // Keys outside this list are ignored. Repeats are checked only for these root fields.
  Fields f(root, "", reader.duplicates_,
           {"id", "status", "startedAt", "durationSeconds", "title", "folderId", "userNotes", "chunks",
            "meetingId", "uploadedChunks", "lastError", "calendarEvent", "attachments"});
  if (f.error()) return zelqo::err(*f.error());

  Session s;
  ZELQO_TRY(s.id, f.required_string("id"));

  const json* status = f.find("status");
  if (!status) return zelqo::err(Fields::missing("status"));
  if (!status->is_string()) return zelqo::err(wrong_type("status", *status, "a status word"));
  auto word = parse_status_word(status->get_ref<const std::string&>());
  if (!word) {
    return zelqo::err(invalid_data("unknown variant `" + status->get<std::string>() + "` for `status`"));
  }
  s.status = *word;

  ZELQO_TRY(s.started_at, f.required_string("startedAt"));

  const json* dur = f.find("durationSeconds");
  if (!dur) return zelqo::err(Fields::missing("durationSeconds"));
  // Any number kind is read as a double.
  if (dur->is_number()) {
    s.duration_seconds = dur->get<double>();
  } else if (dur->is_null()) {
    // Written for a non-finite duration; kept readable so the recording is not lost.
    s.duration_seconds = 0.0;
  } else {
    return zelqo::err(wrong_type("durationSeconds", *dur, "a number"));
  }

  // Each of these optional strings takes no value when missing or null, and fails on any other
  // type.
  for (auto [key, slot] : {std::pair{"title", &s.title}, std::pair{"folderId", &s.folder_id},
                           std::pair{"userNotes", &s.user_notes}, std::pair{"meetingId", &s.meeting_id},
                           std::pair{"lastError", &s.last_error}}) {
    ZELQO_TRY(*slot, f.optional_string(key));
  }

  // "chunks" may be absent, which leaves the list empty; every element must be a string.
  if (const json* chunks = f.find("chunks")) {
    if (!chunks->is_array()) return zelqo::err(wrong_type("chunks", *chunks, "a sequence"));
    for (const auto& c : *chunks) {
      if (!c.is_string()) return zelqo::err(wrong_type("chunks", c, "a string"));
      s.chunks.push_back(c.get<std::string>());
    }
  }

  if (const json* up = f.find("uploadedChunks")) {
    if (!up->is_array()) return zelqo::err(wrong_type("uploadedChunks", *up, "a sequence"));
    for (const auto& c : *up) {
      ZELQO_TRY(auto n, as_u64("uploadedChunks", c));
      s.uploaded_chunks.push_back(n);
    }
  }

  // Any JSON value is kept as the event; only null counts as none.
  if (const json* cal = f.find("calendarEvent"); cal && !cal->is_null()) s.calendar_event = *cal;

  if (const json* atts = f.find("attachments")) {
    if (!atts->is_array()) return zelqo::err(wrong_type("attachments", *atts, "a sequence"));
    for (std::size_t i = 0; i < atts->size(); ++i) {
      // The index builds the path "/attachments/i" that Fields matches against the recorded
      // duplicates.
      ZELQO_TRY(auto a, read_attachment((*atts)[i], i, reader.duplicates_));
      s.attachments.push_back(std::move(a));
    }
  }
  return s;
}

}  // namespace zelqo_desktop_lib::note
