#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/ui.h"
#include "platform/web_view/menu.h"
#include "platform/web_view/window.h"

// The application's main window (the handle the window operations hand out).
struct MainWindow : platform::web::Window {
  using Window::Window;
};

class AppController;
class ViewMediatorUI;

// The type-3 sign-in window's delegate: the user closing that window goes back
// to the main view and starts the sign-in again.
class Type3WindowDelegate {
 public:
  // Hides the type-3 window, shows the main view with the spinner and sets
  // the workflow to START_SIGNIN_WORKFLOW; answers false (the window is
  // already hidden, not closed).
  bool windowShouldClose(AppController& controller);
};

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
  // Where the window buttons sit: left edges, and their bottoms below the top.
  static constexpr int kWindowButtonX[3] = {15, 35, 55};
  static constexpr int kWindowButtonBottom = 28;

  // Builds both windows, hidden, and the main menu. `terminate` ends the
  // application's main loop.
  explicit AppController(std::function<void()> terminate = {});
  ~AppController();
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // Once the main loop runs: cookies are always accepted, the views are made
  // in `mainView` and the main view loads the bundle's page
  // (resources/index.html through the local page scheme).
  void applicationDidFinishLaunching();
  // Closing the last window ends the application.
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
  // The main window's look: no frame or title bar (the page's top strip is
  // its title area) and the three window buttons over the page.
  void awakeFromNib();
  // The window buttons at x 15, 35 and 55, their bottoms 28 px below the
  // content's top; again after every resize.
  void adjustTrafficLights();
  void windowDidResize() { adjustTrafficLights(); }
  // Ends the run: the application context goes (its threads joined first).
  void applicationWillTerminate();
  // A quit (the menu, its shortcut, the workflow's quitApplication) is allowed
  // in TERMINATE_ZEQ and once the run's terminate flag is set; any other
  // becomes the page's "cancelButtonClicked", which the workflow answers with
  // its quit confirmation, and is refused.
  bool applicationShouldTerminate();
  // Asks applicationShouldTerminate and ends the main loop when allowed.
  void terminateApplication();
  // The main window's close button (or Ctrl+W): "cancelButtonClicked";
  // answers false, the window stays.
  bool windowShouldClose();

  // The main menu: the application menu with Quit, Edit, Window (Minimize,
  // Zoom) and Help, titled by the suffixes of the "vdq.menu." keys.
  platform::web::Menu* mainMenu() { return mainMenu_.get(); }
  // Each item's title becomes the translation of "vdq.menu." + its title, with
  // every "{0}" replaced by the product name, when there is one; submenus
  // follow. Nothing for a null menu.
  void localizeMenu(platform::web::Menu* menu);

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
  // The shortcuts of a window: Ctrl+Q quits, Ctrl+W closes it as its close
  // button does.
  void addShortcuts(MainWindow& window, std::function<void()> close);
  void buildMainMenu();
  // The type-3 window's close button and Ctrl+W go to its delegate.
  void watchQisType3Window();

  std::function<void()> terminate_;
  ViewMediatorUI* viewMediator_ = nullptr;
  Type3WindowDelegate type3WindowDelegate_;
  std::unique_ptr<platform::web::Menu> mainMenu_;
  std::unique_ptr<MainWindow> mainWindow_;
  std::unique_ptr<MainWindow> qisType3Window_;
  platform::web::ParentView* qisType3MainView_ = nullptr;
};
