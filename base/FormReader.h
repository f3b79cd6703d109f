// The reader of text form resources:
//
//   object FormUpdateMain: TFormUpdateMain
//     Caption = 'FormUpdateMain'
//     Font.Style = [fsBold]
//     OnShow = FormShow
//     object PrograsBar: TVisProgress
//       Bevel.StyleOuter = bvLowered
//     end
//   end
//
// Values: strings in '...' ('' for a quote, #nnn character codes, '+' joining pieces across
// lines), integers (decimal, negative, $hex), floats, identifiers (True/False, enumeration and
// colour names), sets [a, b], lists ( ... ), binary {hex}. Dotted names reach sub-objects of
// any depth. Nested `object`/`inherited`/`inline` blocks create components through the class
// registry with the root as owner (an `inherited` one that already exists is reused), store
// them in the root's published field of that name, make controls children of the
// enclosing windowed control and tell any other component the object it is nested in
// (SetParentComponent: an item joins its list). Event properties are bound by name to the root's published
// methods. csLoading is set on every component while the tree is read; Loaded then runs on
// each, root first, in reading order, and each control aligns its children once after that.
//
// Errors are EReadError (EClassNotFound for an unknown class), and name the line:
//   "Line %d: Error reading %s.%s: %s"
// A read that fails puts back what it changed in the components it did not make (base/ReadUndo.h):
// each goes back to the parent, list or menu it was in, in its old place; then it frees the
// components it made, which by then hold none of the others.
// The records of one read share one load budget (base/LoadBudget.h).
#pragma once

#include "base/Classes.h"

// Reads the form text into root: root's own properties and the nested components.
void ReadComponentFromText(TComponent* root, const AnsiString& text);
// Reads the RCDATA resource `resName` of the module (nullptr: the program) into root.
// EResNotFound when the module has no such resource.
void ReadComponentResource(TComponent* root, const AnsiString& resName, HMODULE module = nullptr);
// Reads the resource named after root's class in capitals, when the program has one; false
// (and nothing read) when not.
bool InitInheritedComponent(TComponent* root);
// True when the program has a form resource of that name.
bool FindFormResource(const AnsiString& resName, HMODULE module = nullptr);
