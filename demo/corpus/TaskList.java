import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;

/**
 * A to-do list driven by commands typed on standard input: add, done, list,
 * remove, find, clear and quit.
 */
public class TaskList {

    static class Task {
        private final int id;
        private final String title;
        private boolean done;
        private int priority;

        Task(int id, String title, int priority) {
            this.id = id;
            this.title = title;
            this.priority = priority;
            this.done = false;
        }

        int getId() {
            return id;
        }

        String getTitle() {
            return title;
        }

        boolean isDone() {
            return done;
        }

        void markDone() {
            this.done = true;
        }

        int getPriority() {
            return priority;
        }

        void setPriority(int priority) {
            this.priority = priority;
        }

        String describe() {
            StringBuilder builder = new StringBuilder();
            builder.append(id);
            builder.append(done ? " [x] " : " [ ] ");
            builder.append(title);
            if (priority > 0) {
                builder.append(" (priority ");
                builder.append(priority);
                builder.append(")");
            }
            return builder.toString();
        }
    }

    static class CommandException extends RuntimeException {
        CommandException(String message) {
            super(message);
        }
    }

    private final List<Task> tasks = new ArrayList<>();
    private int nextId = 1;

    public Task add(String title, int priority) {
        if (title.trim().isEmpty()) {
            throw new CommandException("a task needs a title");
        }
        Task task = new Task(nextId, title.trim(), priority);
        nextId++;
        tasks.add(task);
        System.out.println("Added task " + task.getId());
        return task;
    }

    public Task find(int id) {
        for (Task task : tasks) {
            if (task.getId() == id) {
                return task;
            }
        }
        throw new CommandException("no task with id " + id);
    }

    public void done(int id) {
        Task task = find(id);
        if (task.isDone()) {
            System.out.println("Task " + id + " was already done");
            return;
        }
        task.markDone();
        System.out.println("Task " + id + " is done");
    }

    public void remove(int id) {
        Task task = find(id);
        tasks.remove(task);
        System.out.println("Removed task " + id);
    }

    public List<Task> search(String word) {
        List<Task> found = new ArrayList<>();
        for (Task task : tasks) {
            if (task.getTitle().toLowerCase().contains(word.toLowerCase())) {
                found.add(task);
            }
        }
        return found;
    }

    public int countOpen() {
        int count = 0;
        for (Task task : tasks) {
            if (!task.isDone()) {
                count++;
            }
        }
        return count;
    }

    public void clearDone() {
        List<Task> open = new ArrayList<>();
        for (Task task : tasks) {
            if (!task.isDone()) {
                open.add(task);
            }
        }
        int removed = tasks.size() - open.size();
        tasks.clear();
        tasks.addAll(open);
        System.out.println("Cleared " + removed + " finished tasks");
    }

    public void sortByPriority() {
        for (int i = 1; i < tasks.size(); i++) {
            Task current = tasks.get(i);
            int j = i - 1;
            while (j >= 0 && tasks.get(j).getPriority() < current.getPriority()) {
                tasks.set(j + 1, tasks.get(j));
                j--;
            }
            tasks.set(j + 1, current);
        }
    }

    public void print() {
        if (tasks.isEmpty()) {
            System.out.println("Nothing to do.");
            return;
        }
        for (Task task : tasks) {
            System.out.println(task.describe());
        }
        System.out.println(countOpen() + " of " + tasks.size() + " tasks open");
    }

    public void printHelp() {
        System.out.println("Commands:");
        System.out.println("  add <title>       add a task");
        System.out.println("  urgent <title>    add a task with a high priority");
        System.out.println("  done <id>         mark a task as done");
        System.out.println("  remove <id>       remove a task");
        System.out.println("  find <word>       list the tasks that contain a word");
        System.out.println("  list              list every task");
        System.out.println("  clear             remove the finished tasks");
        System.out.println("  quit              leave");
    }

    private static int parseId(String text) {
        try {
            return Integer.parseInt(text.trim());
        } catch (NumberFormatException e) {
            throw new CommandException("not a task id: " + text);
        }
    }

    public boolean handle(String line) {
        String[] parts = line.trim().split(" ", 2);
        String command = parts[0];
        String argument = parts.length > 1 ? parts[1] : "";
        switch (command) {
            case "add":
                add(argument, 0);
                break;
            case "urgent":
                add(argument, 5);
                break;
            case "done":
                done(parseId(argument));
                break;
            case "remove":
                remove(parseId(argument));
                break;
            case "find":
                List<Task> found = search(argument);
                System.out.println(found.size() + " tasks found");
                for (Task task : found) {
                    System.out.println(task.describe());
                }
                break;
            case "list":
                sortByPriority();
                print();
                break;
            case "clear":
                clearDone();
                break;
            case "help":
                printHelp();
                break;
            case "quit":
                return false;
            default:
                System.out.println("Unknown command: " + command);
                printHelp();
        }
        return true;
    }

    public static void main(String[] args) throws IOException {
        TaskList list = new TaskList();
        BufferedReader reader = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("Type help for the list of commands.");
        String line;
        boolean running = true;
        while (running && (line = reader.readLine()) != null) {
            if (line.isEmpty()) {
                continue;
            }
            try {
                running = list.handle(line);
            } catch (CommandException e) {
                System.out.println("Error: " + e.getMessage());
            }
        }
        System.out.println("Bye.");
    }
}
