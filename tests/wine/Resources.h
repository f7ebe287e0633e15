//===- Resources.h - The resources stored in Tavorin.exe ------------------===//
//
// The executable is read as a data file, not run: the dialog templates, the
// drive list, the string, the icon group and the manifest are compared with
// what the dialogs are meant to hold.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_TESTS_WINE_RESOURCES_H
#define TAVORIN_TESTS_WINE_RESOURCES_H

#include <string>

namespace harness {

/// The templates, the drive list, the string, the icon group, the manifest
/// and the languages of everything; every mismatch is reported in one
/// Failure.
void storedResources(const std::wstring &exe);

} // namespace harness

#endif
