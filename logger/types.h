#pragma once
// The logging interface: eight severities and the operations every logger offers.
//
// Messages are printf-style formats applied to a list of values (see format.h for the
// verbs). The level operations (Crit, Err, ...) are thin wrappers over the virtual Log.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "logger/format.h"

namespace merovane::logger {

// A severity, 1 (most severe) to 8. Other numbers are representable; see the filter rule
// of each logger.
using Level = std::int64_t;

inline constexpr Level LevelEmerg = 1;
inline constexpr Level LevelAlert = 2;
inline constexpr Level LevelCrit = 3;
inline constexpr Level LevelErr = 4;
inline constexpr Level LevelWarning = 5;
inline constexpr Level LevelNotice = 6;
inline constexpr Level LevelInfo = 7;
inline constexpr Level LevelDebug = 8;

// True when a message of level lvl passes a logger whose minimum level is minLevel: a
// minimum of 0 or less lets everything through, otherwise levels up to the minimum pass.
constexpr bool passes(Level minLevel, Level lvl) { return !(minLevel > 0 && minLevel < lvl); }

class Logger {
 public:
  virtual ~Logger() = default;

  // Emits msg, a printf-style format applied to args, at level lvl.
  virtual void Log(Level lvl, std::string_view msg, std::span<const Arg> args) = 0;
  // Sets the minimum level (the filter of passes()). Not synchronised: start-up only.
  virtual void MinLevel(Level lvl) = 0;
  // Releases what the logger holds.
  virtual Error Close() = 0;

  template <class... A>
  void Emerg(std::string_view msg, const A&... args) { emit(LevelEmerg, msg, args...); }
  template <class... A>
  void Alert(std::string_view msg, const A&... args) { emit(LevelAlert, msg, args...); }
  template <class... A>
  void Crit(std::string_view msg, const A&... args) { emit(LevelCrit, msg, args...); }
  template <class... A>
  void Err(std::string_view msg, const A&... args) { emit(LevelErr, msg, args...); }
  template <class... A>
  void Warning(std::string_view msg, const A&... args) { emit(LevelWarning, msg, args...); }
  template <class... A>
  void Notice(std::string_view msg, const A&... args) { emit(LevelNotice, msg, args...); }
  template <class... A>
  void Info(std::string_view msg, const A&... args) { emit(LevelInfo, msg, args...); }
  template <class... A>
  void Debug(std::string_view msg, const A&... args) { emit(LevelDebug, msg, args...); }

 protected:
  constexpr Logger() = default;

 private:
  template <class... A>
  void emit(Level lvl, std::string_view msg, const A&... args) {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    Log(lvl, msg, std::span<const Arg>(list.data(), list.size()));
  }
};

}  // namespace merovane::logger
