// The text exposition format as the registry writes it: HELP and TYPE once per family before its
// samples, escaping of help texts and label values, number texts, histogram series (cumulative
// buckets in ascending order, +Inf equal to _count, _sum), families in registration order and
// children in the order of their label values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "service/metrics/registry.h"

namespace metrics {
namespace {

// One registry content and the complete text it must produce. The name becomes part of the test's
// name, so it has to be unique and made of letters, digits or underscores.
struct Case {
  const char* name;
  // Fills the registry; collector handles go into `keep`, which lives until after the scrape.
  std::function<void(Registry&, std::vector<CollectorHandle>& keep)> fill;
  const char* text;
};

// Hands the bounds over unchanged; the cases list them in ascending order because the histogram
// refuses any other.
auto Bounds(std::vector<double> b) { return std::make_shared<const std::vector<double>>(b); }

const Case kCases[] = {
    {"CounterWithoutLabelsShowsZeroAtOnce",
     [](Registry& r, auto&) { r.AddCounter("x_total", "Things."); },
     "# HELP x_total Things.\n# TYPE x_total counter\nx_total 0\n"},
    {"LabelledFamilyWithoutChildrenIsOnlyItsHeader",
     [](Registry& r, auto&) { r.AddCounter("x_total", "Things.", {"kind"}); },
     "# HELP x_total Things.\n# TYPE x_total counter\n"},
    {"ChildrenInOrderOfTheirLabelValues",
     [](Registry& r, auto&) {
       // Labels are printed in the order given here, kind before code, and the same order decides
       // the sorting: "debug" comes before "run", then "CANCELLED" before "OK". The children are
       // added in a different order on purpose.
       auto& f = r.AddCounter("x_total", "Things.", {"kind", "code"});
       f.With({"run", "OK"}).Inc(3);
       f.With({"debug", "UNKNOWN"}).Inc();
       f.With({"run", "CANCELLED"}).Inc(2);
     },
     "# HELP x_total Things.\n# TYPE x_total counter\n"
     "x_total{kind=\"debug\",code=\"UNKNOWN\"} 1\n"
     "x_total{kind=\"run\",code=\"CANCELLED\"} 2\n"
     "x_total{kind=\"run\",code=\"OK\"} 3\n"},
    {"LabelValuesEscapeBackslashQuoteAndNewline",
     [](Registry& r, auto&) {
       // The value is a, backslash, b, quote, c, newline, d. In the output each of the three
       // special characters becomes a pair starting with a backslash, so the sample stays on one
       // line.
       r.AddCounter("x_total", "Things.", {"route"}).With({"a\\b\"c\nd"}).Inc();
     },
     "# HELP x_total Things.\n# TYPE x_total counter\nx_total{route=\"a\\\\b\\\"c\\nd\"} 1\n"},
    {"HelpEscapesBackslashAndNewlineButNotQuotes",
     [](Registry& r, auto&) { r.AddGauge("g", "a \"quoted\" C:\\path\nsecond line"); },
     "# HELP g a \"quoted\" C:\\\\path\\nsecond line\n# TYPE g gauge\ng 0\n"},
    {"GaugeValuesKeepTheirFractionAndSign",
     [](Registry& r, auto&) {
       auto& f = r.AddGauge("g", "G.", {"k"});
       f.With({"a"}).Set(0.25);
       f.With({"b"}).Set(-3);
       // Large enough to be printed with an exponent; the three values after it have no digits at
       // all and need the format's own words.
       f.With({"c"}).Set(1e21);
       f.With({"d"}).Set(std::numeric_limits<double>::infinity());
       f.With({"e"}).Set(-std::numeric_limits<double>::infinity());
       f.With({"f"}).Set(std::nan(""));
     },
     "# HELP g G.\n# TYPE g gauge\n"
     "g{k=\"a\"} 0.25\ng{k=\"b\"} -3\ng{k=\"c\"} 1e+21\ng{k=\"d\"} +Inf\ng{k=\"e\"} -Inf\n"
     "g{k=\"f\"} NaN\n"},
    {"HistogramBucketsAreCumulativeInclusiveAndEndWithInf",
     [](Registry& r, auto&) {
       auto& h = r.AddHistogram("d_seconds", "D.", {"op"}, Bounds({0.1, 1, 2.5})).With({"run"});
       // 0.05 and 0.1 fall into le="0.1" because a bound includes its own value, and 0.5 brings
       // le="1" to 3. Nothing lies between 1 and 2.5, so that bucket repeats 3, while 3.0 and 7.0
       // count only in +Inf, giving 5. The sum is 10.65.
       for (double v : {0.05, 0.1, 0.5, 3.0, 7.0}) h.Observe(v);
     },
     "# HELP d_seconds D.\n# TYPE d_seconds histogram\n"
     "d_seconds_bucket{op=\"run\",le=\"0.1\"} 2\n"
     "d_seconds_bucket{op=\"run\",le=\"1\"} 3\n"
     "d_seconds_bucket{op=\"run\",le=\"2.5\"} 3\n"
     "d_seconds_bucket{op=\"run\",le=\"+Inf\"} 5\n"
     "d_seconds_sum{op=\"run\"} 10.65\n"
     "d_seconds_count{op=\"run\"} 5\n"},
    {"HistogramWithoutLabelsHasOnlyLe",
     [](Registry& r, auto&) { r.AddHistogram("d_seconds", "D.", {}, Bounds({1})); },
     "# HELP d_seconds D.\n# TYPE d_seconds histogram\n"
     "d_seconds_bucket{le=\"1\"} 0\nd_seconds_bucket{le=\"+Inf\"} 0\n"
     "d_seconds_sum 0\nd_seconds_count 0\n"},
    {"OneHeaderPerFamilyInRegistrationOrder",
     [](Registry& r, auto&) {
       // "b" is registered before "a_total", so an alphabetical order of families would fail the
       // comparison.
       r.AddGauge("b", "B.");
       r.AddCounter("a_total", "A.", {"k"}).With({"x"}).Inc();
       // The same name, type and labels give back the existing family instead of throwing, so both
       // children end up under one header.
       r.AddCounter("a_total", "A.", {"k"}).With({"y"}).Inc();  // the same family again
     },
     "# HELP b B.\n# TYPE b gauge\nb 0\n"
     "# HELP a_total A.\n# TYPE a_total counter\na_total{k=\"x\"} 1\na_total{k=\"y\"} 1\n"},
    {"CollectorsReportAfterTheFamiliesAndAddUp",
     [](Registry& r, auto& keep) {
       r.AddCounter("own_total", "Own.");
       // Two collectors report the same child, and 2 + 5 gives the expected 7. They use Add
       // because Set would leave only the value of whichever ran last.
       for (double v : {2.0, 5.0}) {
         // The handle has to be stored: a collector whose handle is dropped is no longer asked,
         // and its gauge would be missing from the scrape.
         keep.push_back(r.AddCollector([v](Registry& s) {
           s.AddGauge("depth", "Depth.", {"executor"}).With({"http"}).Add(v);
         }));
       }
     },
     "# HELP own_total Own.\n# TYPE own_total counter\nown_total 0\n"
     "# HELP depth Depth.\n# TYPE depth gauge\ndepth{executor=\"http\"} 7\n"},
};

class TextFormatTest : public ::testing::TestWithParam<Case> {};

TEST_P(TextFormatTest, WritesExactly) {
  Registry r;
  // Declared after the registry, so it is destroyed first and the handles unregister while the
  // registry still exists.
  std::vector<CollectorHandle> keep;  // dropped before the registry
  GetParam().fill(r, keep);
  // Compares the whole output, so an extra line, a missing one or a changed order fails the case.
  EXPECT_EQ(r.Scrape(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, TextFormatTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace metrics
