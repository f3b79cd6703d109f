/*
 * Describes the progress bar to the form reader: its parent class, how to create one, and the
 * setters behind three integer properties.
 */
#include "controls/VisProgress.h"

const TClassInfo& TVisProgress::StaticClassInfo() {
    using M = TVisBaseMeter;
    // Built on the first call and then kept, so the returned reference stays valid.
    static const TClassInfo ci{"TVisProgress",
                               &TVisCustomProgress::StaticClassInfo(),
                               &CreateForReader<TVisProgress>,
                               {props::Int("Step", &M::SetStep),
                                props::Int("Position", &M::SetPosition),
                                props::Int("UserValue", &M::SetUserValue)},
                               {},
                               {}};
    return ci;
}

void VisProgressRegisterClasses() { RegisterComponentClass(TVisProgress::StaticClassInfo()); }
