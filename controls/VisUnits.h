// Start-up and shutdown of the control library's units, in their order:
//   VisProcs  - operating-system detection, the utilities' msimg32 entry points
//   VisGraph  - the drawing unit's msimg32 entry points; frees the theme services at the end
//   VisClass  - the one TVisApplication with its timer pool and instance record
//   VisPNGImage - the PNG chunk classes, the "png" picture format, the shape fills' PNG
//   VisCont     - the list and item classes, the global container and its global lists
//   VisProgress - the progress bar's class for the form reader
// A program registers them (after the class layer's own unit) with VisRegisterUnits().
#pragma once

void VisGraphInitialize();
void VisGraphFinalize();
void VisProgressInitialize();

// Adds the library's units to base/Units.h's list, in order.
void VisRegisterUnits();
