// Decimal text of doubles with the fewest digits that read back as the same value.
#pragma once

#include <string>

namespace zeduve::cache_connector::builder::sql {

// Plain decimal, never an exponent: 100, 2.5, 0.0001, 1e21 as "1" and 21 zeros. Precondition:
// `value` is finite.
std::string FormatPlainDecimal(double value);

// Plain decimal while the decimal exponent is in [-4, 6), else exponent form with a sign and at
// least two exponent digits: 123456, 1e+06, 1.5e-05. Non-finite values as "NaN", "+Inf", "-Inf".
std::string FormatShortest(double value);

}  // namespace zeduve::cache_connector::builder::sql
