#include "services/features_data.h"

FeaturesData::~FeaturesData() = default;
