#pragma once

// The model library is built with hidden visibility; what it exports carries
// this mark.
#define VANTREL_MODEL_API __attribute__((visibility("default")))
