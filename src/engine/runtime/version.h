#pragma once

// Version of the KetrinCore engine.
#define KETRIN_ENGINE_VERSION "0.6.1"
