#pragma once
// The picker and the reader card as the reader controller drives them: thin adapters over the
// widgets, which forward the widgets' signals to the controller's callbacks and never outlive them.

#include "reader/reader.h"

namespace vesk::reader::ui {

// Builds a `SelectionOverlay` over the frozen snapshot.
PickerFactory picker_factory();
// Builds a `ReaderOverlay`.
CardFactory card_factory();

}  // namespace vesk::reader::ui
