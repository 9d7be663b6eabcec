// Resolving the definition of a command that an operator or a platform service asks for, and the
// exact decimal conversion of its number parameters (clamping to the engineering range, linear
// scaling to the raw range, rounding to a number of places, a final factor).
//
// Pure functions of their arguments: no store, no driver, no clock; safe on any thread.
//
// Error codes (all status 400):
//   130010020 "原始值为空"  a number parameter is null
//   130010021 (wrapped)     the number form is not an object
//   130010022 "值非数字"    the parameter is not a number, or its converted value does not fit a
//                           64-bit floating-point number (the wrapped text says which)
//   130010023 (wrapped)     the form's `fixed` is a text that does not hold an integer
//   130010041 "未找到指令"  no definition of that name in the table's or the record's device
#pragma once

#include <map>
#include <string>

#include <gmpxx.h>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "internal/model/entity/documents.h"

namespace bll {

// The definition of `cmd.name`: the first entry of the table's `device.commands` whose `name`
// equals it, else the first such entry of the record's `device.commands`, copied. When the
// definition's `form` starts with an object whose `type` is "number", its `params` become the
// request's parameters each converted with convertValue against that entry (a null parameter
// fails the resolution with 130010020; a parameter that does not convert for another reason is
// kept as given). Otherwise non-empty request parameters replace the definition's `params`, and
// without them the definition keeps its own. Every other key passes through untouched.
// Converted values that are whole numbers below 2^53 are stored as JSON integers, so a driver
// reads 2048 rather than 2048.0.
errors::Result<nlohmann::json> command(const entity::TableStruct& table,
                                       const entity::TableDataSchema& record,
                                       const entity::Command& cmd);

// Converts one raw parameter `value` by the number form entry `form` in exact decimal arithmetic:
// the input is the shortest decimal that reads back as the same double (integers exactly);
// `tagValue` clamps it to [minValue, maxValue] and, with all four of minValue, maxValue, minRaw,
// maxRaw and minValue != maxValue, maps the unclamped input linearly onto the raw range (the
// division rounded half away from zero to 16 places); `fixed` rounds half away from zero to that
// many places (negative: tens, hundreds...; bounded to +-1000, beyond which rounding no longer
// changes any value this function can reach); `mod` multiplies last. The result is the double
// nearest to the exact decimal (ties to even).
errors::Result<double> convertValue(const nlohmann::json& form, const nlohmann::json& value);

// The range settings of a `tagValue` object, exactly: every member that is a JSON number (integers
// exactly, doubles as their shortest decimal), or a text that parses completely as a finite
// 64-bit floating-point number (an optional leading '+' allowed; a text too small for a double
// reads as 0, one too large is skipped). Other members, and a `tag_value` that is not an object,
// give nothing.
std::map<std::string, mpq_class> convertKeyValue(const nlohmann::json& tag_value);

}  // namespace bll
