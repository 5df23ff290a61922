#include "common/error.h"

#include <gtest/gtest.h>

#include <string>

namespace merovane {
namespace {

TEST(Error, SuccessOnlyWithoutKindAndMessage) {
  struct Case {
    const char* name;
    Error err;
    bool ok;
    ErrorKind kind;
  } cases[] = {
      {"default", Error(), true, ErrorKind::kUnknown},
      {"empty message", Error(std::string()), true, ErrorKind::kUnknown},
      {"unknown kind, empty message", Error(ErrorKind::kUnknown, ""), true, ErrorKind::kUnknown},
      {"message alone", Error("disk on fire"), false, ErrorKind::kUnknown},
      {"kind and message", Error::NotFound("no such report"), false, ErrorKind::kNotFound},
      // A kind marks a failure by itself: an empty message does not turn it into success.
      {"not found, empty", Error(ErrorKind::kNotFound, ""), false, ErrorKind::kNotFound},
      {"already exists, empty", Error::AlreadyExists(""), false, ErrorKind::kAlreadyExists},
      {"invalid argument, empty", Error::InvalidArgument(""), false, ErrorKind::kInvalidArgument},
      {"corruption, empty", Error::Corruption(""), false, ErrorKind::kCorruption},
      {"I/O error, empty", Error::IOError(""), false, ErrorKind::kIOError},
      {"busy, empty", Error::Busy(""), false, ErrorKind::kBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.ok(), c.ok);
    EXPECT_EQ(static_cast<bool>(c.err), !c.ok);
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_EQ(c.err.Is(c.kind), !c.ok);
  }
}

TEST(Error, IsNamesOnlyTheFailuresKind) {
  const Error err = Error::Busy("held by another process");
  EXPECT_TRUE(err.Is(ErrorKind::kBusy));
  EXPECT_FALSE(err.Is(ErrorKind::kIOError));
  EXPECT_FALSE(err.Is(ErrorKind::kUnknown));
  // Success is of no kind, not even the unknown one.
  EXPECT_FALSE(Error().Is(ErrorKind::kUnknown));
  // A failure made without a kind is of the unknown kind.
  EXPECT_TRUE(Error("something").Is(ErrorKind::kUnknown));
}

TEST(Error, EqualityComparesOutcomeAndMessageNotKind) {
  EXPECT_EQ(Error(), Error());
  EXPECT_EQ(Error("bucket not found"), Error::NotFound("bucket not found"));
  EXPECT_NE(Error("bucket not found"), Error("bucket missing"));
  // A kinded failure with no message is still not equal to success.
  EXPECT_NE(Error(ErrorKind::kNotFound, ""), Error());
  EXPECT_NE(Error(), Error::Corruption(""));
  EXPECT_EQ(Error::Corruption(""), Error::IOError(""));
}

}  // namespace
}  // namespace merovane
