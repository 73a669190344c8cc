#pragma once

// This program's product version: the text its version note carries, which the update checks read.
const char* productVersion();
