// The test program's start-up and shut-down of the class layer and the control library.
#include "base/Units.h"
#include "controls/VisUnits.h"

#include <gtest/gtest.h>

namespace {
// Starts both once for the test program, in the order a program uses, and shuts them down at
// the end.
class TUnitsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        RegisterUnit("Base", BaseUnitsInitialize, BaseUnitsFinalize);
        VisRegisterUnits();
        InitializeUnits();
    }
    void TearDown() override { FinalizeUnits(); }
};
const auto* const GEnv = ::testing::AddGlobalTestEnvironment(new TUnitsEnvironment);
}  // namespace
