#include "shell/desktop/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <utility>

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIndicatorId = "network.orvik.quiltane";

// An AppIndicator that never puts up an icon of another kind. When no
// watcher takes the item (the watcher refuses it, or goes away), the library
// calls its class's fallback, which by default makes an XEmbed icon (a
// GtkStatusIcon) in the item's place, shown by an old-style system tray
// where the desktop has one. Ours makes none; the unfallback, called to take
// that icon down when a watcher comes back, has nothing to do.
struct QuiltaneTrayIndicator {
  AppIndicator parent_instance;
};
struct QuiltaneTrayIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(QuiltaneTrayIndicator, quiltane_tray_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* no_fallback(AppIndicator* /*indicator*/) { return nullptr; }
void no_unfallback(AppIndicator* /*indicator*/, GtkStatusIcon* /*icon*/) {}

void quiltane_tray_indicator_class_init(QuiltaneTrayIndicatorClass* klass) {
  klass->parent_class.fallback = no_fallback;
  klass->parent_class.unfallback = no_unfallback;
}

void quiltane_tray_indicator_init(QuiltaneTrayIndicator* /*self*/) {}

// Installed under hicolor/scalable/status (native/icons/status/).
const char* icon_name(quiltane::TrayLook look) {
  switch (look) {
    case quiltane::TrayLook::Earning:
      return "network.orvik.quiltane-earning";
    case quiltane::TrayLook::Paused:
      return "network.orvik.quiltane-paused";
    case quiltane::TrayLook::Problem:
      return "network.orvik.quiltane-problem";
    case quiltane::TrayLook::Stopped:
      break;
  }
  return "network.orvik.quiltane-stopped";
}

}  // namespace

namespace quiltane {

struct Tray::Impl {
  enum class Entry { Show, Run, Pause, Quit };

  TrayActions actions;
  TrayState state;
  guint watch = 0;
  // Made when a watcher first appears, and kept: while the watcher is gone
  // the item is passive, and the library registers it again with the next
  // watcher. Remade only when no watcher took it (see `retry`), and then the
  // old one is disposed of first, so that its place on the bus is free.
  AppIndicator* indicator = nullptr;
  // The watcher took the item. The indicator's "connected" property is no
  // guide: it reads true as soon as a watcher is found, even one that then
  // refuses the item; "connection-changed" is emitted once the item is taken
  // and again when the watcher goes.
  bool registered = false;
  // The library offers the item to a watcher once, when the watcher's name
  // appears, and an offer lost before it leaves is never made again. It is
  // lost when that name's answer comes before the library's own session
  // connection, which happens under load: the library then makes no proxy
  // for the watcher (GLib logs "g_dbus_proxy_new: assertion
  // 'G_IS_DBUS_CONNECTION (connection)' failed") and nothing can have it try
  // again but a new indicator. So after each show, an item not yet taken is
  // remade, with its menu, up to kRemakes times, 3, 6 and 12 s apart; a
  // watcher that refuses it is asked that often too, no more.
  guint retry = 0;
  int remakes = 0;  // since the last show
  static constexpr int kRemakes = 3;
  static constexpr guint kFirstRetrySeconds = 3;
  GtkWidget* menu = nullptr;  // ours, handed to the indicator
  GtkWidget* run_item = nullptr;
  GtkWidget* pause_item = nullptr;
  // Actions run from the main loop after the menu's activation returns, so
  // that one may end the Tray (quit); those still queued when it ends are
  // dropped.
  std::shared_ptr<char> alive = std::make_shared<char>();

  struct Activation {
    Impl* impl;
    Entry entry;
  };
  Activation show_activation{this, Entry::Show}, run_activation{this, Entry::Run}, pause_activation{this, Entry::Pause},
      quit_activation{this, Entry::Quit};

  GtkWidget* add_item(const char* label, Activation* activation) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), activation);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  }

  void build_menu() {
    menu = gtk_menu_new();
    g_object_ref_sink(menu);
    add_item("Show ORVIK Quiltane", &show_activation);
    run_item = add_item("", &run_activation);
    pause_item = add_item("", &pause_activation);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    add_item("Quit", &quit_activation);
    gtk_widget_show_all(menu);
  }

  void apply() {
    gtk_menu_item_set_label(GTK_MENU_ITEM(run_item), state.running ? "Stop earning" : "Start earning");
    gtk_menu_item_set_label(GTK_MENU_ITEM(pause_item), state.paused ? "Resume" : "Pause for 1 hour");
    if (indicator == nullptr) return;
    // The title is also the icon's accessible description: what a screen
    // reader says for the item.
    app_indicator_set_icon_full(indicator, icon_name(state.look), state.title.c_str());
    app_indicator_set_title(indicator, state.title.c_str());
  }

  void show() {
    if (retry == 0) {
      remakes = 0;
      schedule_retry();
    }
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
      return;
    }
    make_indicator();
  }

  void make_indicator() {
    GEnumClass* categories = G_ENUM_CLASS(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
    const GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    indicator = APP_INDICATOR(g_object_new(quiltane_tray_indicator_get_type(), "id", kIndicatorId, "category",
                                           category->value_nick, "icon-name", icon_name(state.look), nullptr));
    g_type_class_unref(categories);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), this);
    apply();
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  // Takes the item off the bus at once, with its menu: dispose ends the
  // library's registrations even while a reference the library leaked (as
  // when its offer was lost) keeps the object. The library's dispose lets
  // go of the menu's server without forgetting it, and the last unref runs
  // dispose again, so the server is let go of first, through its property,
  // which does forget it.
  void drop_indicator() {
    if (indicator == nullptr) return;
    g_signal_handlers_disconnect_by_data(indicator, this);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_set(indicator, "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(G_OBJECT(indicator));
    g_object_unref(indicator);
    indicator = nullptr;
    registered = false;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    build_menu();
    apply();
  }

  // Passive: a host that still knows the item hides it.
  void hide() {
    registered = false;
    if (retry != 0) g_source_remove(retry);
    retry = 0;
    if (indicator != nullptr) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  }

  static void on_watcher_appeared(GDBusConnection* /*bus*/, const gchar* /*name*/, const gchar* /*owner*/,
                                  gpointer data) {
    static_cast<Impl*>(data)->show();
  }

  static void on_watcher_vanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer data) {
    static_cast<Impl*>(data)->hide();
  }

  static gboolean on_retry(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->retry = 0;
    if (impl->registered || impl->indicator == nullptr) return G_SOURCE_REMOVE;
    impl->drop_indicator();
    impl->make_indicator();
    if (++impl->remakes < kRemakes) impl->schedule_retry();
    return G_SOURCE_REMOVE;
  }

  // Each wait twice the one before.
  void schedule_retry() { retry = g_timeout_add_seconds(kFirstRetrySeconds << remakes, on_retry, this); }

  static void on_connection_changed(AppIndicator* /*indicator*/, gboolean connected, gpointer data) {
    static_cast<Impl*>(data)->registered = connected != FALSE;
  }

  static void on_activate(GtkMenuItem* /*item*/, gpointer data) {
    const auto* activation = static_cast<Activation*>(data);
    const Impl& impl = *activation->impl;
    const TrayActions& a = impl.actions;
    std::function<void()> action;
    switch (activation->entry) {
      case Entry::Show:
        action = a.show;
        break;
      case Entry::Run:
        action = impl.state.running ? a.stop : a.start;
        break;
      case Entry::Pause:
        action = impl.state.paused ? a.resume : a.pause_hour;
        break;
      case Entry::Quit:
        action = a.quit;
        break;
    }
    if (!action) return;
    struct Queued {
      std::weak_ptr<char> alive;
      std::function<void()> action;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer queued) -> gboolean {
          auto* q = static_cast<Queued*>(queued);
          if (!q->alive.expired()) q->action();
          return G_SOURCE_REMOVE;
        },
        new Queued{impl.alive, std::move(action)}, [](gpointer queued) { delete static_cast<Queued*>(queued); });
  }
};

Tray::Tray(TrayActions actions) : impl_(std::make_unique<Impl>()) {
  impl_->actions = std::move(actions);
  impl_->build_menu();
  impl_->apply();
  impl_->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                  Impl::on_watcher_appeared, Impl::on_watcher_vanished, impl_.get(), nullptr);
}

Tray::~Tray() {
  g_bus_unwatch_name(impl_->watch);
  if (impl_->retry != 0) g_source_remove(impl_->retry);
  impl_->retry = 0;
  if (impl_->indicator != nullptr) {
    impl_->hide();
    g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
    g_object_unref(impl_->indicator);
  }
  gtk_widget_destroy(impl_->menu);
  g_object_unref(impl_->menu);
}

void Tray::update(const TrayState& state) {
  impl_->state = state;
  impl_->apply();
}

bool Tray::shown() const { return impl_->indicator != nullptr && impl_->registered; }

}  // namespace quiltane
