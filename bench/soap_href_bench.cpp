// Reading a multi-reference SOAP answer: the result's fields are each a reference (<item href="#vN"/>) to a value
// element beside the response (<item id="vN">...</item>), as rpc/encoded servers write the items of an array. Resolving
// the references must grow linearly with their number: the time per reference ("per_ref") stays flat from 1,000 to
// 100,000 references, and the fitted complexity is O(N). The baseline reads the same values inline, without a
// reference, for what the parser and the answer's memory cost by themselves.

#include <benchmark/benchmark.h>

#include <string>

#include "catalogue/soap_envelope.h"

namespace {

using namespace revanto;

// An answer whose result has `references` fields, each a reference to its own value element after the response.
// `reversed`: the first field refers to the last value element, and so on.
std::string MultiReferenceAnswer(int references, bool reversed) {
    std::string fields;
    std::string values;
    for (int i = 0; i < references; ++i) {
        const int target = reversed ? references - 1 - i : i;
        fields += "<item href=\"#v" + std::to_string(target) + "\"/>";
        values +=
            "<item id=\"v" + std::to_string(i) + "\" xsi:type=\"xsd:string\">value " + std::to_string(i) + "</item>";
    }
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
           "<SOAP-ENV:Body><NS1:updatesGetListResponse xmlns:NS1=\"urn:interface-IwsBELMORA_public\">"
           "<return href=\"#r\"/></NS1:updatesGetListResponse>"
           "<NS2:TuGCResult id=\"r\" xmlns:NS2=\"urn:interface\">" +
           fields + "</NS2:TuGCResult>" + values + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The same values inline, without a reference: what reading an answer of that shape costs by itself.
std::string InlineAnswer(int values) {
    std::string fields;
    for (int i = 0; i < values; ++i) {
        fields += "<item xsi:type=\"xsd:string\">value " + std::to_string(i) + "</item>";
    }
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
           "<SOAP-ENV:Body><NS1:updatesGetListResponse xmlns:NS1=\"urn:interface-IwsBELMORA_public\">"
           "<return>" +
           fields + "</return></NS1:updatesGetListResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

void Run(benchmark::State& state, const std::string& answer) {
    const int references = static_cast<int>(state.range(0));
    for (auto _ : state) {
        SoapAnswer parsed = ParseSoapAnswer(answer);
        if (parsed.Fields.size() != static_cast<size_t>(references)) {
            state.SkipWithError("wrong number of fields");
            break;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetComplexityN(references);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
    state.counters["answer_bytes"] = static_cast<double>(answer.size());
    // Time per reference: flat when resolving is linear.
    state.counters["per_ref"] = benchmark::Counter(
        static_cast<double>(references), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SoapHrefInOrder(benchmark::State& state) {
    Run(state, MultiReferenceAnswer(static_cast<int>(state.range(0)), false));
}
void BM_SoapHrefReversed(benchmark::State& state) {
    Run(state, MultiReferenceAnswer(static_cast<int>(state.range(0)), true));
}
void BM_SoapInlineBaseline(benchmark::State& state) {
    Run(state, InlineAnswer(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_SoapHrefInOrder)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_SoapHrefReversed)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_SoapInlineBaseline)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
