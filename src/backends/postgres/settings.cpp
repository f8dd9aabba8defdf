#include "backends/postgres/settings.hpp"

#include <cctype>
#include <charconv>
#include <optional>

#include "velmor_utils/errors.hpp"

namespace velmor_models::backends::postgres {
namespace {

using velmor_utils::errors::ValueError;

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// One `key = value` of a libpq key=value string: the key, the value unquoted, and where
// the pair stands in the string.
struct Pair {
  std::string key;
  std::string value;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The pairs of a key=value string as libpq reads them (values bare or single-quoted, a
// backslash escaping the next character); nullopt when it is not one, which libpq reports.
std::optional<std::vector<Pair>> split_pairs(std::string_view s) {
  std::vector<Pair> out;
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size()) return out;
    Pair p;
    p.begin = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=') p.key += s[i++];
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size() || s[i] != '=' || p.key.empty()) return std::nullopt;
    ++i;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i < s.size() && s[i] == '\'') {
      for (++i;; ++i) {
        if (i == s.size()) return std::nullopt;
        if (s[i] == '\\' && i + 1 < s.size()) {
          p.value += s[++i];
        } else if (s[i] == '\'') {
          ++i;
          break;
        } else {
          p.value += s[i];
        }
      }
    } else {
      while (i < s.size() && !is_space(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        p.value += s[i++];
      }
    }
    p.end = i;
    out.push_back(std::move(p));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = -1;
    int lo = -1;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_digit(s[i + 1])) >= 0 &&
        (lo = hex_digit(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool store_parameter(std::string_view key) {
  return key == "pool_min" || key == "pool_max" || key == "acquire_timeout_ms" ||
         key == "max_lifetime_s" || key == "idle_check_s" || key == "statement_cache" ||
         key == "io_timeout_ms";
}

std::int64_t number(const Settings& s, std::string_view key, std::string_view text,
                    std::int64_t least) {
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < least)
    throw ValueError("database URL '" + s.url + "': " + std::string(key) +
                     " takes a whole number of at least " + std::to_string(least) + ", not '" +
                     std::string(text) + "'");
  return n;
}

void apply(Settings& s, std::string_view key, std::string_view value) {
  if (key == "pool_min")
    s.pool_min = static_cast<std::size_t>(number(s, key, value, 0));
  else if (key == "pool_max")
    s.pool_max = static_cast<std::size_t>(number(s, key, value, 1));
  else if (key == "acquire_timeout_ms")
    s.acquire_timeout = std::chrono::milliseconds(number(s, key, value, 0));
  else if (key == "max_lifetime_s")
    s.max_lifetime = std::chrono::seconds(number(s, key, value, 0));
  else if (key == "idle_check_s")
    s.idle_check = std::chrono::seconds(number(s, key, value, 0));
  else if (key == "io_timeout_ms")
    s.io_timeout = std::chrono::milliseconds(number(s, key, value, 0));
  else
    s.statement_cache = static_cast<std::size_t>(number(s, key, value, 0));
}

// Replaces the value that starts at `at` (bare up to a space or '&', or single-quoted).
void mask_value(std::string& s, std::size_t at) {
  std::size_t end = at;
  if (end < s.size() && s[end] == '\'') {
    for (++end; end < s.size() && s[end] != '\''; ++end)
      if (s[end] == '\\') ++end;
    end = std::min(end + 1, s.size());
  } else {
    while (end < s.size() && !is_space(s[end]) && s[end] != '&') ++end;
  }
  s.replace(at, end - at, "***");
}

}  // namespace

std::string mask_password(std::string_view url) {
  std::string out(url);
  // The password of a URI's user information: scheme://user:password@host
  if (std::size_t start = out.find("://"); start != std::string::npos) {
    start += 3;
    const std::size_t authority_end = out.find_first_of("/?", start);
    const std::size_t at =
        out.rfind('@', authority_end == std::string::npos ? out.size() : authority_end);
    if (at != std::string::npos && at >= start) {
      const std::size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... as a URI parameter or a key=value pair.
  for (std::size_t at = out.find("password"); at != std::string::npos;
       at = out.find("password", at + 1)) {
    std::size_t eq = at + 8;
    while (eq < out.size() && is_space(out[eq])) ++eq;
    if (eq == out.size() || out[eq] != '=') continue;
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(out[at - 1])) || out[at - 1] == '_'))
      continue;  // another key ending in "password"
    std::size_t value = eq + 1;
    while (value < out.size() && is_space(out[value])) ++value;
    mask_value(out, value);
  }
  return out;
}

Settings read_settings(std::string alias, const DatabaseUrl& url) {
  Settings s;
  s.alias = std::move(alias);
  s.url = mask_password(url.text);
  std::vector<std::pair<std::string, std::string>> extra;  // libpq's, after '?'
  for (const auto& [key, value] : url.parameters) {
    if (store_parameter(key))
      apply(s, key, percent_decoded(value));
    else
      extra.emplace_back(key, value);
  }
  std::string conninfo;
  if (url.rest.starts_with("//")) {
    // A URI: libpq reads it whole, its own parameters included (still percent-encoded).
    conninfo = url.scheme + ":" + url.rest;
    char sep = '?';
    for (const auto& [key, value] : extra) {
      ((((conninfo += sep) += key) += '=') += value);
      sep = '&';
    }
    s.libpq.emplace_back("dbname", std::move(conninfo));
  } else {
    // A key=value string: the store's pairs taken out, the rest kept as written.
    conninfo = url.rest;
    if (auto pairs = split_pairs(url.rest)) {
      for (auto it = pairs->rbegin(); it != pairs->rend(); ++it) {
        if (!store_parameter(it->key)) continue;
        conninfo.erase(it->begin, it->end - it->begin);
      }
      for (const Pair& p : *pairs)
        if (store_parameter(p.key)) apply(s, p.key, p.value);
    }
    s.libpq.emplace_back("dbname", std::move(conninfo));
    for (const auto& [key, value] : extra) s.libpq.emplace_back(key, percent_decoded(value));
  }
  if (s.pool_min > s.pool_max)
    throw ValueError("database URL '" + s.url + "': pool_min (" + std::to_string(s.pool_min) +
                     ") exceeds pool_max (" + std::to_string(s.pool_max) + ")");
  return s;
}

}  // namespace velmor_models::backends::postgres
