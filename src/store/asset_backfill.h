#pragma once
// Gives every photo without an asset alias its asset rows: its own master asset (with alias,
// "original" edit variant, thumbnail and display-proxy representations), or an alias to the asset
// another photo of the project with the same content already has. Runs at every open; a photo
// counts as done once it has an alias, so an interrupted run is continued by the next one.
#include "store/db.h"

namespace halvesta::store {

// Throws the "DATABASE" error on a failed write; photos finished before stay finished.
void backfill_asset_domain(const Store& store);

}  // namespace halvesta::store
