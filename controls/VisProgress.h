// The progress bar of the update form.
#pragma once

#include "controls/VisCustomProgress.h"

class TVisProgress : public TVisCustomProgress {
    UPD_CLASS(TVisProgress)
public:
    explicit TVisProgress(TComponent* owner) : TVisCustomProgress(owner) {}
};

// Registers the library's component classes with the form reader.
void VisProgressRegisterClasses();
