// Splits a bridge's message text into lines (the headless host's input; one GTK bridge message).
// A call's "body_base64" value at the top level of its line is decoded while it is read and never
// kept as text: the line's other members stay as JSON text (with null in the body's place) and
// the body arrives as bytes, held once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"

namespace zelqo {

struct InputLine {
  std::string json;  // the line, with a top-level "body_base64" value replaced by null
  // Set when the line had a top-level "body_base64" string: its bytes, or none when it was not
  // base64.
  std::optional<std::optional<std::string>> body;
};

class LineReader {
 public:
  explicit LineReader(std::function<void(InputLine)> on_line) : on_line_(std::move(on_line)) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  void feed(const char* data, std::size_t size);
  // The end of input: a last line without its line break still counts.
  void finish();

 private:
  struct Block {
    char* data;
    std::size_t size;
  };
  void end_line();
  void body_byte(char c);
  void body_run(const char* text, std::size_t n);
  Block& block_with_room();
  std::string take_body();
  void drop_blocks();

  std::function<void(InputLine)> on_line_;
  std::string rest_;
  int depth_ = 0;
  bool in_string_ = false, escape_ = false;
  bool expecting_key_ = false, reading_key_ = false, value_pending_ = false;
  std::string key_;
  // The body being decoded: in blocks of mapped memory, so that growing it never copies.
  bool in_body_ = false, body_escape_ = false, body_seen_ = false, body_bad_ = false;
  base64::Decoder decoder_;
  std::vector<Block> blocks_;
  std::size_t body_size_ = 0;
};

}  // namespace zelqo
