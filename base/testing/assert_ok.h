#pragma once

#include <gtest/gtest.h>

// Asserts that a base::Result holds a value, printing the error's message when it does not.
#define ASSERT_OK(expr)                                         \
  do {                                                          \
    auto assert_ok_result = (expr);                             \
    ASSERT_TRUE(assert_ok_result.has_value())                   \
        << #expr << ": " << assert_ok_result.error().Message(); \
  } while (0)
