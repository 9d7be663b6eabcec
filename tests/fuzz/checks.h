// The property checks behind the fuzzers: each takes one input as the fuzzer gives it and returns
// what is wrong (nullopt when nothing is). Inputs that the code under test refuses are no finding;
// a crash, a sanitizer report or a broken property is. The fuzzers and the corpus replay of the
// ordinary build call the same functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fuzzing {

using Finding = std::optional<std::string>;

// Sets what every check assumes of the process: a quiet logger and a fixed local zone with
// daylight-saving time (the time and cron checks then meet skipped and repeated hours).
void PrepareProcess();

// A query document through the translator in every SQL dialect (sql_checker.h).
Finding CheckQueryDocument(std::string_view input);
// A configuration document: the first byte picks JSON, YAML or XML, the rest is the document.
Finding CheckConfigDocument(std::string_view input);
// Raw bytes as one HTTP/1.1 request through the request parser and the router.
Finding CheckHttpRequest(std::string_view input);
// Lines "key: value" as the metadata of a driver stream.
Finding CheckStreamMetadata(std::string_view input);
// A JSON text through the bounded parser.
Finding CheckBoundedJson(std::string_view input);
// A cron expression through the extended parser and the fire-time search.
Finding CheckCronExpression(std::string_view input);
// An input time text through the time-text rule.
Finding CheckTimeText(std::string_view input);

}  // namespace fuzzing
