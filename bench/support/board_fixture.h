#pragma once
// Project "p" with photos "photo-0" … and their master assets "asset-0" …, and a person's board
// "pb" of 1,000 nodes laid out in rows of 40: every tenth a group of the nine before it, the others
// alternately a photo node (of asset i % photos) and a text.
#include <string>

#include "store/db.h"

namespace halvesta::bench {

constexpr int kBoardNodes = 1000;

std::string board_photo(int i);

// `state` is the board's state ("draft", "official").
void write_board_project(store::Lease& db, int photos, const std::string& state);

}  // namespace halvesta::bench
