#pragma once

// The seams of the catalogue, feature and content classes (services/): what
// the core and the other neighbours call on them. Each real class derives
// from its seam; the operations join as the classes are built.

// The survey of the content service (`SurveyManager`).
class ISurveyManager {
 public:
  ISurveyManager() = default;
  virtual ~ISurveyManager() = default;
  ISurveyManager(const ISurveyManager&) = delete;
  ISurveyManager& operator=(const ISurveyManager&) = delete;
};

// The product's compatibility check (`CompatibilityCheck`).
class ICompatibilityCheck {
 public:
  ICompatibilityCheck() = default;
  virtual ~ICompatibilityCheck() = default;
  ICompatibilityCheck(const ICompatibilityCheck&) = delete;
  ICompatibilityCheck& operator=(const ICompatibilityCheck&) = delete;
};

// The product catalogue (`ProductsData`).
class IProductsData {
 public:
  IProductsData() = default;
  virtual ~IProductsData() = default;
  IProductsData(const IProductsData&) = delete;
  IProductsData& operator=(const IProductsData&) = delete;
};

// The installer's feature flags (`FeaturesData`).
class IFeaturesData {
 public:
  IFeaturesData() = default;
  virtual ~IFeaturesData() = default;
  IFeaturesData(const IFeaturesData&) = delete;
  IFeaturesData& operator=(const IFeaturesData&) = delete;
};

// The onboarding carousel of an in-app installer (`OnboardingCarouselManager`).
class IOnboardingCarouselManager {
 public:
  IOnboardingCarouselManager() = default;
  virtual ~IOnboardingCarouselManager() = default;
  IOnboardingCarouselManager(const IOnboardingCarouselManager&) = delete;
  IOnboardingCarouselManager& operator=(const IOnboardingCarouselManager&) = delete;
};
