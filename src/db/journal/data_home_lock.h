// One service per data home: a lock on base.lock, taken before the data home
// is opened and held for the life of the process. The kernel releases it when
// the process ends, however it ends, so a crash never leaves a stale lock.
#ifndef VISTREL_DB_DATA_HOME_LOCK_H_
#define VISTREL_DB_DATA_HOME_LOCK_H_

#include <string>

class data_home_lock {
public:
    explicit data_home_lock(const std::string& base);
    /*!
        ensures
            - this process holds the lock on base + ".lock" (created with mode
              0600 when missing), which holds this process's id
        throws
            - std::runtime_error "the data home <base> is in use by another
              service (process <pid>), which holds <base>.lock": another
              process holds it (the process id only when that process wrote
              it)
            - std::system_error: the lock file could not be opened or locked
    !*/
    ~data_home_lock();
    data_home_lock(const data_home_lock&) = delete;
    data_home_lock& operator=(const data_home_lock&) = delete;

private:
    int fd_;
};

#endif  // VISTREL_DB_DATA_HOME_LOCK_H_
