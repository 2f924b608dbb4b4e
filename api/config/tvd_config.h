#pragma once

class ConfigXml;

// Reads the product family's Yx4Config.xml (in the family's utilities folder)
// into the configuration: each "property" of the "kep.bootstrapper" namespace
// stores its text under its name, overwriting what was there. False when the
// file is missing, does not parse or has no such property.
bool parseTvdConfigXml(ConfigXml& config);
