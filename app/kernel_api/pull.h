// A pull reader over one JSON text for the engine's larger bodies
// (connections, proxies, delays): records are filled as the text is read,
// without a value tree, and every failure (syntax, type, a repeated or
// missing key, trailing text) carries the line and column where it lies.
// The messages are those of the strict reader (json::Read, json::Decode*).
#pragma once

#include "app/json/reader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::kernel_api {

class Pull {
 public:
  explicit Pull(std::string_view text) : t_(text) {}

  // Every step returns false once a failure is recorded; the first one wins.
  bool failed() const { return failed_; }
  json::Error error() const { return err_; }

  // '{' or '[' of a value whose type the caller names in a failure.
  bool BeginObject(std::string_view expected);
  bool BeginArray(std::string_view expected);
  // The next key of the open object into key (':' consumed): true; false at
  // its '}' or on a failure (see failed()).
  bool NextKey(std::string& key);
  // Whether the open array has another item; false at its ']' or a failure.
  bool NextItem();

  bool String(std::string& out);
  bool U64(uint64_t& out);
  bool I64(int64_t& out);
  bool Bool(bool& out);
  // Consumes a null and answers true; anything else is left unread.
  bool TakeNull();
  bool Skip();
  // Only white space may follow.
  bool End();

  // Fails at the current position with message.
  bool FailHere(std::string message);
  // Offset of the current position (the last byte read).
  size_t offset() const { return p_ == 0 ? 0 : p_ - 1; }

 private:
  void Ws();
  bool Begin(char open, std::string_view expected);
  int NextMember(char close, const char* eof, const char* separator);
  bool Word(char c);
  template <typename T, typename Other>
  bool Integer(T& out, std::string_view name);
  bool IntegerToken(std::string_view& num, size_t& end);
  bool ReadString(std::string& out);
  // The scalar at the current position, read only to name it in a type
  // failure; containers are named without being read.
  bool TypeFailure(std::string_view expected);
  bool ScanNumber(bool& integral, size_t& end);
  bool SkipValue(size_t depth);
  bool Eof(const char* what);

  std::string_view t_;
  size_t p_ = 0;
  // One entry per open container: 'o' or 'a', and whether it holds a member.
  std::vector<std::pair<char, bool>> open_;
  bool failed_ = false;
  json::Error err_;
};

// Keys seen in one object, for refusing a repeated key.
class SeenKeys {
 public:
  // False (and the failure recorded in p) when key was seen before.
  bool Add(Pull& p, std::string_view key);

 private:
  std::vector<std::string> keys_;
};

}  // namespace tamrix::kernel_api
