// INI models built through the setters from a stream of choices, saved and
// opened again: what is read back must be the model that was saved. The unit
// tests draw the choices from a seeded generator, the fuzz target from the
// fuzzer's bytes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/ini.h"

// Every section and key of a handle, each text with its length in front, so
// that no byte inside a name or value can pass for a boundary.
inline std::string ini_model_text(int h) {
  std::string out;
  const auto put = [&out](char tag, const char *text) {
    out += tag + std::to_string(std::strlen(text)) + ':' + text;
  };
  for (const ini_section *s = ini_files[h].sections; s; s = s->next) {
    put('S', s->name);
    for (const ini_key *k = s->keys; k; k = k->next) {
      put('K', k->name);
      put('V', k->value);
    }
  }
  return out;
}

struct ini_round_trip_result {
  bool held = false;        // the model read back was the model saved
  std::string failure;      // what went wrong when it did not
  int accepted = 0;         // setter calls that stored their text
  int refused = 0;          // setter calls that refused it
  size_t longest_line = 0;  // the longest "name=value" that a setter stored
};

// Builds a model at path (a fresh file) with setter calls chosen through
// below(n), which yields a number from 0 to n - 1; saves it, opens it again
// and compares. Every call that a setter accepts must also store exactly the
// text it was given.
template <typename Below>
ini_round_trip_result ini_round_trip(const char *path, Below below) {
  ini_round_trip_result r;
  std::remove(path);
  int h = -1;
  if (ini_open(path, &h, INI_CREATE) != 1) return r.failure = "cannot open a new model", r;
  std::vector<std::string> sections, keys;
  // A text of any bytes but 0: mostly letters, or any byte at all, or
  // letters among the bytes that mean something in a file; short, long, or
  // close to the longest line.
  const auto text = [&below]() {
    static const char special[] = " \t\v\f\r\n=[]#;\x1a\xef\xbb\xbf";
    static const char letters[] = "abcXYZ019._-";
    const unsigned lengths[] = {4, 40, 600, 16};
    const unsigned kind = below(4);
    unsigned length = below(lengths[kind]);
    if (kind == 3) length += 500;
    const unsigned palette = below(3);
    std::string t;
    for (unsigned i = 0; i < length; ++i) {
      if (palette == 1)
        t += static_cast<char>(1 + below(255));
      else if (palette == 2 && below(8) == 0)
        t += special[below(sizeof special - 1)];
      else
        t += letters[below(sizeof letters - 1)];
    }
    return t;
  };
  // A name used before (its case changed now and then), or a new one.
  const auto name = [&](std::vector<std::string> &used) {
    if (used.empty() || below(3) == 0) return text();
    std::string n = used[below(static_cast<unsigned>(used.size()))];
    if (below(2))
      for (char &c : n)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return n;
  };
  for (unsigned calls = below(40); calls > 0; --calls) {
    const std::string section = name(sections), key = name(keys);
    std::string value;
    int stored = 0;
    switch (below(6)) {
      case 0: {
        const auto number = static_cast<int32_t>(below(65536) << 16 | below(65536));
        value = std::to_string(number);
        stored = ini_set_long(h, section.c_str(), key.c_str(), number, 0);
        break;
      }
      case 1: {
        const bool truth = below(2) != 0;
        value = truth ? "TRUE" : "FALSE";
        stored = ini_set_bool(h, section.c_str(), key.c_str(), truth, 0);
        break;
      }
      default:
        value = text();
        stored = ini_set_string(h, section.c_str(), key.c_str(), value.c_str(), 0);
        break;
    }
    if (!stored) {
      ++r.refused;
      continue;
    }
    ++r.accepted;
    const ini_key *k = ini_find_key(h, section.c_str(), key.c_str(), 0);
    if (!k) return r.failure = "a stored key is not found: " + key, r;
    if (value != k->value) return r.failure = "the value was changed: " + value, r;
    r.longest_line = std::max(r.longest_line, std::strlen(k->name) + 1 + std::strlen(k->value));
    sections.push_back(section);
    keys.push_back(key);
  }
  const std::string saved = ini_model_text(h);
  if (ini_save(h, 0) != 1) return r.failure = "the save failed", r;
  ini_close(h, 0);
  if (ini_open(path, &h, 0) != 1) return r.failure = "the saved file does not open", r;
  const std::string read = ini_model_text(h);
  ini_close(h, 0);
  if (read != saved) return r.failure = "read back:\n" + read + "\nsaved:\n" + saved, r;
  r.held = true;
  return r;
}
