#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "api/ui.h"
#include "platform/web_view/progress_tile.h"
#include "platform/web_view/web_view.h"

class AppController;

// The windowed mediator's operations on the application and its windows. The
// application context makes one for every run and the windowed mediator
// reaches it through `current()`. Each operation works on the main window
// (the type-3 window for its own two); one that runs on the main thread is
// performed there while the caller waits, unless it says otherwise.
//
// The window toolkit is not thread-safe: every operation runs on the main
// thread. Those the workflow may call while the main thread waits for it
// (quitting, bringing the application to the front, hiding the type-3
// window) are handed over without waiting; the others wait. Before the
// application has built its windows and after its main loop ended, the
// operations change nothing and the getters answer that there is no window.
class ViewMediatorUIMac : public IViewMediatorUIMac {
 public:
  ViewMediatorUIMac();
  ~ViewMediatorUIMac() override;

  // The run's window operations: the context's, when they are of this kind;
  // null without a context (or in a run whose context holds another kind).
  static ViewMediatorUIMac* current();

  // Reads Contents/Resources/translations/<locale>.json into the run's
  // windowed mediator. A locale without a file there (or one that is not a
  // plain name) becomes "en_US" in the caller's variable, whose file is read
  // instead; without that one the translations stay empty.
  void loadTranslations(std::string& locale) override;
  // Opens the display (false, with the reason logged, when it cannot), builds
  // the windows hidden, and runs the main loop, whose first turn finishes the
  // application's launch (the views and the page). SIGTERM and SIGINT end
  // the loop as quitApplication does, after setting the workflow's exit code
  // to 215 when it is 0 and the run had not reached its end. Once the loop
  // ended the application context is destroyed (the will-terminate step) and
  // the windows go; answers true.
  bool runApplication() override;
  MainWindow* getMainWindow() override;
  void setCloseButtonEnabled(MainWindow* window, bool enabled) override;
  // "--dims=x:y:width:height:zoomed" from the getters below, zoomed 1 or 0;
  // empty without a window.
  std::string getWindowDimsArgument() override;
  // The application comes to the front, then the window becomes key and front.
  void bringApplicationToFront() override;

  // The main view (the page filling the window) or the sign-in view (the
  // page's strip above the sign-in page) in front.
  virtual void showMainView();
  virtual void showQisView();
  // Sets the title, then makes the window key and front.
  virtual void showWindow(const std::string& title);
  virtual void hideWindow();
  // The title alone, for the progress shown after it.
  virtual void setWindowTitle(const std::string& title);
  // The window's icon: the progress tile, or the application's own icon for
  // null.
  virtual void setWindowIcon(const platform::web::TileImage* image);
  // Asks the application to quit (AppController::terminateApplication), on
  // the main thread without waiting.
  virtual void quitApplication();
  // The application's activation policy: 0 regular, anything else keeps both
  // windows off the task bar and the pager. On the main thread; returns once
  // the change was carried out there (half a second at most), at once without
  // a running application.
  void setActivationPolicy(int32_t policy);
  // The window follows the pointer from where it is.
  virtual void OnTopNavDragStart();
  // Toggles the window between its own size and the screen's.
  virtual void zoomWindow();
  virtual bool isWindowZoomed();
  // The window's frame, 0 without a window.
  virtual int getWindowX();
  virtual int getWindowY();
  virtual int getWindowWidth();
  virtual int getWindowHeight();
  // The type-3 sign-in window; hiding it does not wait for the main thread.
  virtual void showQisType3Window();
  virtual void hideQisType3Window();
  virtual void setQisType3WindowTitle(const std::string& title);
  // The view the type-3 window's web view fills; null without a window.
  virtual platform::web::ParentView* getQisType3ParentView();

  // The application shell: null before runApplication built it and after it
  // ended. On the main thread.
  AppController* appController() { return controller_.get(); }

 private:
  // Runs `work` with the shell on the main thread while the caller waits;
  // false (nothing ran) when there is no shell or no main thread.
  bool withController(const std::function<void(AppController&)>& work);
  // Hands `work` to the main thread without waiting.
  void postToController(std::function<void(AppController&)> work);
  // On the main thread: the loop ends and the run with it.
  void terminate();

  // Made, used and destroyed on the main thread only.
  std::unique_ptr<AppController> controller_;
  std::atomic<bool> terminating_{false};
};
