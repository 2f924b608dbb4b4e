#pragma once

#include <memory>
#include <string>

#include "core/api/ui.h"
#include "platform/web_view/window.h"

// The application's main window (the handle the window operations hand out).
struct MainWindow : platform::web::Window {
  using Window::Window;
};

class ViewMediatorUI;

// The application shell of a windowed run: the main window with the view the
// page fills (`mainView`), the type-3 sign-in window with its view
// (`qisType3MainView`), and the application's start and end. Made by the
// window operations once the window toolkit runs; every method runs on the
// main thread.
class AppController {
 public:
  // The size the main window opens with.
  static constexpr int kMainWindowWidth = 900;
  static constexpr int kMainWindowHeight = 620;

  // Builds both windows, hidden.
  AppController();
  ~AppController();
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // Once the main loop runs: cookies are always accepted, the views are made
  // in `mainView` and the main view loads the bundle's page
  // (resources/index.html through the local page scheme).
  void applicationDidFinishLaunching();
  // Closing the last window ends the application.
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
  // Ends the run: the application context goes (its threads joined first).
  void applicationWillTerminate();

  // The mediator's main view, or the sign-in view below the page's strip.
  void showMainView();
  void showQisView();
  // The main window goes and the type-3 window comes to the front with the
  // keyboard focus; hiding does the reverse.
  void showQisType3Window();
  void hideQisType3Window();

  MainWindow* mainWindow() { return mainWindow_.get(); }
  platform::web::ParentView* mainView() { return mainWindow_.get(); }
  MainWindow* qisType3Window() { return qisType3Window_.get(); }
  void setQisType3Window(std::unique_ptr<MainWindow> window);
  platform::web::ParentView* qisType3MainView() { return qisType3MainView_; }
  void setQisType3MainView(platform::web::ParentView* view) { qisType3MainView_ = view; }

  // The address of the bundle's page.
  static std::string pageUrl();

 private:
  ViewMediatorUI* viewMediator_ = nullptr;
  std::unique_ptr<MainWindow> mainWindow_;
  std::unique_ptr<MainWindow> qisType3Window_;
  platform::web::ParentView* qisType3MainView_ = nullptr;
};
