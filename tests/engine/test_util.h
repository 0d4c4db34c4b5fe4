// Helpers shared by the engine tests: the four tables of the program as
// field lists, whole-file access in an Env, code page 437 <-> UTF-8 for
// comparing with JSON written by other tools, and a small JSON-lines reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/codepage.h"
#include "engine/env.h"
#include "engine/field.h"

namespace vm::engine::testing {

inline FieldDef C(std::string n, int w) { return {std::move(n), FieldType::kCharacter, w, 0}; }
inline FieldDef N(std::string n, int w, int d) { return {std::move(n), FieldType::kNumeric, w, d}; }
inline FieldDef D(std::string n) { return {std::move(n), FieldType::kDate, 8, 0}; }
inline FieldDef L(std::string n) { return {std::move(n), FieldType::kLogical, 1, 0}; }
inline FieldDef M(std::string n) { return {std::move(n), FieldType::kMemo, 10, 0}; }

inline std::vector<FieldDef> SuppFields() {
  return {C("REF", 6),      C("SNAME", 30),   C("SUPADD1", 30), C("SUPADD2", 30),
          C("SUPADD3", 30), C("SUPADD4", 30), C("TYPE", 15),    N("SALES", 8, 2)};
}
inline std::vector<FieldDef> StockFields() {
  return {C("CODE", 5),      C("DESC", 30),     M("INFO"),        C("REF", 6),
          N("PRICEP", 8, 2), N("PRICES", 8, 2), N("QTYIS", 6, 0), N("QTYOO", 6, 0)};
}
inline std::vector<FieldDef> OrheadFields() {
  return {C("ORDNO", 8),  C("ORDSUP", 6),      D("ORDDATE"),
          L("ORDSTATUS"), N("UNITSORD", 8, 0), N("UNITSDEL", 8, 0)};
}
inline std::vector<FieldDef> OrtranFields() {
  return {C("TORDNO", 8), C("TORDCODE", 5), N("TORDPRICE", 8, 2), N("TORDQTY", 6, 0),
          N("TORDQTYDEL", 6, 0)};
}

inline std::string ReadAll(Env& env, const std::string& path) {
  auto f = env.Open(path, OpenMode::kReadOnly);
  if (!f.ok()) return "<" + f.status().ToString() + ">";
  auto size = (*f)->Size();
  std::string s(*size, '\0');
  size_t got = 0;
  EXPECT_TRUE((*f)->ReadAt(0, s.size(), s.data(), &got).ok());
  s.resize(got);
  return s;
}

inline void WriteAll(Env& env, const std::string& path, const std::string& bytes) {
  auto f = env.Open(path, OpenMode::kReplace);
  ASSERT_TRUE(f.ok()) << f.status().ToString();
  ASSERT_TRUE((*f)->WriteAt(0, bytes.data(), bytes.size()).ok());
}

// Copies every file of a real directory into `env` under `to_dir`.
inline void CopyDirInto(const std::string& from_dir, Env& env, const std::string& to_dir) {
  Env* posix = Env::Posix();
  auto names = posix->ListDir(from_dir);
  ASSERT_TRUE(names.ok()) << names.status().ToString();
  for (const std::string& n : *names) {
    WriteAll(env, JoinPath(to_dir, n), ReadAll(*posix, JoinPath(from_dir, n)));
  }
}

inline std::string Utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Code page 437 <-> UTF-8 for comparing with JSON written by other tools:
// the engine's one table, CR and LF kept as they are.
inline std::string Cp437ToUtf8(const std::string& s) {
  return engine::Cp437ToUtf8(s, /*keep_line_breaks=*/true);
}
// UTF-8 text to code page 437 bytes ('?' for a character 437 lacks).
inline std::string Utf8ToCp437(const std::string& s) { return engine::Utf8ToCp437(s); }

// A JSON value of the flat objects in expected/*.jsonl.
using Json = std::variant<std::nullptr_t, bool, double, std::string>;
using JsonObject = std::map<std::string, Json>;

// Parses one line holding a flat JSON object of strings, numbers, booleans and null.
inline JsonObject ParseJsonLine(const std::string& line) {
  JsonObject obj;
  size_t i = 0;
  auto ws = [&] {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  };
  auto str = [&] {
    std::string s;
    ++i;  // opening quote
    while (i < line.size() && line[i] != '"') {
      if (line[i] == '\\') {
        char e = line[++i];
        if (e == 'n')
          s += '\n';
        else if (e == 'r')
          s += '\r';
        else if (e == 't')
          s += '\t';
        else if (e == 'u') {
          uint32_t cp = std::stoul(line.substr(i + 1, 4), nullptr, 16);
          s += Utf8(cp);
          i += 4;
        } else
          s += e;
        ++i;
      } else {
        s += line[i++];
      }
    }
    ++i;
    return s;
  };
  ws();
  ++i;  // {
  while (true) {
    ws();
    if (line[i] == '}') break;
    std::string key = str();
    ws();
    ++i;  // :
    ws();
    Json v;
    if (line[i] == '"') {
      v = str();
    } else if (line.compare(i, 4, "null") == 0) {
      v = nullptr, i += 4;
    } else if (line.compare(i, 4, "true") == 0) {
      v = true, i += 4;
    } else if (line.compare(i, 5, "false") == 0) {
      v = false, i += 5;
    } else {
      size_t used = 0;
      v = std::stod(line.substr(i), &used);
      i += used;
    }
    obj[key] = v;
    ws();
    if (line[i] == ',') ++i;
  }
  return obj;
}

// The rows of a fixture folder's expected/TABLE.jsonl, in record order.
inline std::vector<JsonObject> ExpectedRows(const std::string& fixtures, const std::string& table) {
  std::ifstream in(fixtures + "/expected/" + table + ".jsonl");
  std::vector<JsonObject> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) rows.push_back(ParseJsonLine(line));
  }
  return rows;
}

}  // namespace vm::engine::testing
