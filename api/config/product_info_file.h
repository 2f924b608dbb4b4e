#pragma once

#include <optional>
#include <string>

// Where the product information file for the desktop service and client goes:
// a new, uniquely named file in a folder of the console user (else of this
// process's user) that only that user may enter, under the machine's
// temporary folder: "/tmp/vandry-product-info-<uid>/productInfo-<UUID>.xml".
// The folder is made 0700 when missing and refused when it is a link, belongs
// to someone else or lets others in. The file outlives the run: the service
// and the client read it after the installer has ended. None when no private
// folder can be had.
std::optional<std::string> NewProductInfoPath();
