#include "agent/backoff.hpp"

#include <algorithm>
#include <cmath>

namespace burrow::agent {

std::chrono::seconds Backoff(long long attempt) {
  if (attempt <= 1) return std::chrono::seconds(0);
  // Computed in double precision and truncated, so huge attempt counts
  // saturate at the cap instead of overflowing.
  double secs = std::min(std::pow(2.0, static_cast<double>(attempt - 2)), 60.0);
  return std::chrono::seconds(static_cast<long long>(secs));
}

std::string DurationText(std::chrono::seconds d) {
  long long s = d.count();
  if (s == 0) return "0s";
  std::string out;
  if (s >= 3600) {
    out += std::to_string(s / 3600) + "h";
    s %= 3600;
    out += std::to_string(s / 60) + "m";
    s %= 60;
  } else if (s >= 60) {
    out += std::to_string(s / 60) + "m";
    s %= 60;
  }
  out += std::to_string(s) + "s";
  return out;
}

}  // namespace burrow::agent
