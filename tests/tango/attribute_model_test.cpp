// The attribute model without Tango: the names Tango takes and the value
// types items get.
#include <gtest/gtest.h>

#include <string>

#include "attribute_model.h"

namespace {

// Checks how register map items turn into attributes, without a running device server. One table
// feeds map names straight to tango_attribute_name; the other parses a small map text, passes it
// through attribute_models_from_map and inspects the model made for one item. The two plain tests
// at the end cover maps whose names collide once converted, where the load has to report an error.
// Each table row's name becomes part of the generated test's name.
struct NameCase {
    const char *name;
    const char *map_name;
    const char *tango_name;
};

class TangoName : public testing::TestWithParam<NameCase> {};

// Runs once for each row below; the result is compared as a std::string, so an extra or missing
// underscore fails.
TEST_P(TangoName, KeepsWhatTangoTakesAndReplacesTheRest) {
    EXPECT_EQ(rtango::tango_attribute_name(GetParam().map_name), GetParam().tango_name);
}

// Replacement works byte by byte: the degree sign is two bytes in UTF-8 (c2 b0), so "temp\xc2\xb0"
// gives two underscores. A leading digit is kept and gets an underscore in front, so "2nd_gain"
// becomes "_2nd_gain". "State" and "Status" get a trailing underscore in any case, but only as
// whole names, which is why "status2" stays as it is. The row names may hold only letters, digits
// and underscores, because googletest builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Names, TangoName,
    testing::Values(NameCase{.name = "plain", .map_name = "threshold", .tango_name = "threshold"},
                    NameCase{.name = "field", .map_name = "ctrl.gain", .tango_name = "ctrl_gain"},
                    NameCase{.name = "dash", .map_name = "trig-delay", .tango_name = "trig_delay"},
                    NameCase{.name = "element", .map_name = "thr[3]", .tango_name = "thr_3_"},
                    NameCase{.name = "leading_digit", .map_name = "2nd_gain", .tango_name = "_2nd_gain"},
                    NameCase{.name = "utf8", .map_name = "temp\xc2\xb0", .tango_name = "temp__"},
                    NameCase{.name = "state", .map_name = "State", .tango_name = "State_"},
                    NameCase{.name = "status_any_case", .map_name = "sTaTuS", .tango_name = "sTaTuS_"},
                    NameCase{.name = "status_prefix_kept", .map_name = "status2", .tango_name = "status2"}),
    [](const testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

// One map line and the model it should give. item is the full name to look for, so a field is
// written with its register, as in "reg.flag".
struct TypeCase {
    const char *name;
    const char *map_line;
    const char *item;
    rtango::ValueType type;
    bool is_spectrum;
    int value_count;
};

// This fixture shares its name with rtango::ValueType, so the enum has to be written with its
// namespace or through the alias T.
class ValueType : public testing::TestWithParam<TypeCase> {};

TEST_P(ValueType, FitsTheItem) {
    // The first line defines the 4-byte register reg, which the field rows ("reg.flag 3", "reg.f
    // 31..12") need as their parent. The other rows put their item at 0x10, clear of reg's bytes 0
    // to 3.
    const std::string text = std::string("reg 0x0 4 rw\n") + GetParam().map_line + "\n";
    rtango::AttributeModelsLoad loaded =
        rtango::attribute_models_from_map(regmap::RegisterMap::parse(text, "test.map"));
    ASSERT_EQ(loaded.error, "");
    // The map holds reg as well as the item under test, so the model is found by name and not by
    // position. found points into loaded.models, so loaded must stay alive and unchanged until the
    // last check.
    const rtango::AttributeModel *found = nullptr;
    for (const rtango::AttributeModel &model : loaded.models)
        if (model.item.name == GetParam().item) found = &model;
    // Has to be an ASSERT, as the checks below dereference found.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, GetParam().type);
    EXPECT_EQ(found->is_spectrum, GetParam().is_spectrum);
    EXPECT_EQ(found->value_count, GetParam().value_count);
}

using T = rtango::ValueType;
// The rows walk the width boundaries. Plain integers take a type at least as wide as the item: 3
// bytes need ulong, 5 signed bytes need long64, and bits 31..12 are 31 - 12 + 1 = 20 bits, so
// ulong. A single byte gives ushort, or short_ when signed. frac= turns the value into double_,
// and a lone bit is boolean unless marked signed. count= makes a spectrum even when it is 1, while
// 16 bytes without a count become a spectrum of 16 uchar.
INSTANTIATE_TEST_SUITE_P(Types, ValueType,
                         testing::Values(TypeCase{.name = "byte",
                                                  .map_line = "b 0x10 1 rw",
                                                  .item = "b",
                                                  .type = T::ushort,
                                                  .is_spectrum = false,
                                                  .value_count = 1},
                                         TypeCase{.name = "signed_byte",
                                                  .map_line = "b 0x10 1 rw signed",
                                                  .item = "b",
                                                  .type = T::short_,
                                                  .is_spectrum = false,
                                                  .value_count = 1},
                                         TypeCase{.name = "three_bytes",
                                                  .map_line = "b 0x10 3 rw",
                                                  .item = "b",
                                                  .type = T::ulong,
                                                  .is_spectrum = false,
                                                  .value_count = 1},
                                         TypeCase{.name = "five_bytes_signed",
                                                  .map_line = "b 0x10 5 r signed",
                                                  .item = "b",
                                                  .type = T::long64,
                                                  .is_spectrum = false,
                                                  .value_count = 1},
                                         TypeCase{.name = "eight_bytes",
                                                  .map_line = "b 0x10 8 r",
                                                  .item = "b",
                                                  .type = T::ulong64,
                                                  .is_spectrum = false,
                                                  .value_count = 1},
                                         TypeCase{.name = "fixed_point",
                                                  .map_line = "b 0x10 2 r frac=4",
                                                  .item = "b",
                                                  .type = T::double_,
                                                  .is_spectrum = false,
                                                  .value_count = 1},
                                         TypeCase{.name = "flag",
                                                  .map_line = "reg.flag 3",
                                                  .item = "reg.flag",
                                                  .type = T::boolean,
                                                  .is_spectrum = false,
                                                  .value_count = 1},
                                         TypeCase{.name = "signed_bit",
                                                  .map_line = "reg.flag 3 signed",
                                                  .item = "reg.flag",
                                                  .type = T::short_,
                                                  .is_spectrum = false,
                                                  .value_count = 1},
                                         TypeCase{.name = "wide_field",
                                                  .map_line = "reg.f 31..12",
                                                  .item = "reg.f",
                                                  .type = T::ulong,
                                                  .is_spectrum = false,
                                                  .value_count = 1},
                                         TypeCase{.name = "array",
                                                  .map_line = "a 0x10 2 rw count=4",
                                                  .item = "a",
                                                  .type = T::ushort,
                                                  .is_spectrum = true,
                                                  .value_count = 4},
                                         TypeCase{.name = "array_of_one",
                                                  .map_line = "a 0x10 4 rw count=1",
                                                  .item = "a",
                                                  .type = T::ulong,
                                                  .is_spectrum = true,
                                                  .value_count = 1},
                                         TypeCase{.name = "block",
                                                  .map_line = "k 0x10 16 w",
                                                  .item = "k",
                                                  .type = T::uchar,
                                                  .is_spectrum = true,
                                                  .value_count = 16}),
                         [](const testing::TestParamInfo<TypeCase> &info) { return std::string(info.param.name); });

// "a-b" converts to "a_b", the name the second register already has. The two lie at different
// addresses, so the name is their only clash.
TEST(SpecsFromMap, TwoItemsWithOneTangoNameAreRefusedByName) {
    rtango::AttributeModelsLoad loaded =
        rtango::attribute_models_from_map(regmap::RegisterMap::parse("a-b 0x0 1 rw\na_b 0x1 1 rw\n", "test.map"));
    // The message must quote both map names, the later line's first, so that the reader can find
    // the two lines to change.
    EXPECT_NE(loaded.error.find("\"a_b\" and \"a-b\""), std::string::npos) << loaded.error;
    // A refused map yields no models at all, not the ones that came before the clash.
    EXPECT_TRUE(loaded.models.empty());
}

TEST(SpecsFromMap, NamesDifferingOnlyInCaseCollide) {
    // Tango attribute names ignore case.
    rtango::AttributeModelsLoad loaded =
        rtango::attribute_models_from_map(regmap::RegisterMap::parse("Gain 0x0 1 rw\ngain 0x1 1 rw\n", "m"));
    // find is case-sensitive, so this also pins that the message spells the name as "gain" and not
    // "Gain".
    EXPECT_NE(loaded.error.find("attribute name gain"), std::string::npos) << loaded.error;
}

}  // namespace
