/*
 * Maps each command code from 0 to 113 to how its request parameter is encoded and how its reply
 * is decoded, using two tables built at compile time from lists of codes grouped by kind. Any code
 * not listed, and any code of 114 or more, gets None. MinimumBodyLength and TextLimit then give
 * the size checks for a decoding.
 */
#include "QUORSR_Codes.h"

#include <array>
#include <initializer_list>

namespace {

constexpr int kCodeCount = 114;

template <typename Kind> struct CodeGroup {
    Kind kind;
    std::initializer_list<int> codes;
};

template <typename Kind>
constexpr std::array<Kind, kCodeCount> BuildTable(std::initializer_list<CodeGroup<Kind>> groups) {
    // Value-initialised, so every code no group lists holds the first enumerator, None.
    std::array<Kind, kCodeCount> table{};
    for (const auto& group : groups)
        for (int code : group.codes)
            table[code] = group.kind;
    return table;
}

constexpr auto kParameterEncodings = BuildTable<ParameterEncoding>({
    {ParameterEncoding::U32, {15, 31, 56, 58, 66, 89, 99, 101, 103, 105, 107, 109}},
    {ParameterEncoding::U16, {8, 10, 33, 74}},
    {ParameterEncoding::U8, {16, 17, 28, 48, 50, 52, 53, 65, 70, 71, 92}},
    {ParameterEncoding::SelectorU32, {22}},
    {ParameterEncoding::Selector, {23, 41}},
    {ParameterEncoding::ChannelTextU16, {18, 51}},
    {ParameterEncoding::U8ChannelText, {19}},
    {ParameterEncoding::ClockText, {12}},
    {ParameterEncoding::Text, {60, 94, 111}},
});

constexpr auto kReplyDecodings = BuildTable<ReplyDecoding>({
    {ReplyDecoding::U8, {4, 5, 27, 39, 47, 88, 91, 92}},
    {ReplyDecoding::U16, {7, 9, 30, 32, 75}},
    {ReplyDecoding::U32, {14, 16, 17, 23, 34, 35, 36, 37,  38,  40,  41,  50,
                          52, 53, 55, 57, 67, 90, 98, 100, 102, 104, 106, 108}},
    {ReplyDecoding::U32AndStatus, {54}},
    {ReplyDecoding::Text210, {59, 112}},
    {ReplyDecoding::Text30, {93}},
    {ReplyDecoding::ClockText, {11}},
});

} // namespace

ParameterEncoding ParameterEncodingOf(uint16_t code) {
    // Codes at or above 114 get None rather than indexing past the table.
    return code < kCodeCount ? kParameterEncodings[code] : ParameterEncoding::None;
}

ReplyDecoding ReplyDecodingOf(uint16_t code) {
    return code < kCodeCount ? kReplyDecodings[code] : ReplyDecoding::None;
}

// Each size is the 4 bytes before the value plus the value itself: U8 4+1=5, U16 4+2=6, U32 4+4=8,
// U32AndStatus ends with status bytes 8 to 10, so 11, and ClockText 4+12=16. Text and None need
// only the 4.
uint32_t MinimumBodyLength(ReplyDecoding decoding) {
    switch (decoding) {
    case ReplyDecoding::U8:
        return 5;
    case ReplyDecoding::U16:
        return 6;
    case ReplyDecoding::U32:
        return 8;
    case ReplyDecoding::U32AndStatus:
        return 11;
    case ReplyDecoding::ClockText:
        return 16;
    default:
        return 4;
    }
}

uint32_t TextLimit(ReplyDecoding decoding) {
    // Every decoding other than Text30 gets 210, including the non-text ones.
    return decoding == ReplyDecoding::Text30 ? 30 : 210;
}
