import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * A small stock keeper for a shop: items with a price and a quantity, orders
 * that take items out of stock, and a printed report.
 */
public class Inventory {

    static class Item {
        private final String name;
        private final double price;
        private int quantity;

        Item(String name, double price, int quantity) {
            this.name = name;
            this.price = price;
            this.quantity = quantity;
        }

        String getName() {
            return name;
        }

        double getPrice() {
            return price;
        }

        int getQuantity() {
            return quantity;
        }

        void setQuantity(int quantity) {
            this.quantity = quantity;
        }

        double getValue() {
            return price * quantity;
        }

        @Override
        public String toString() {
            return name + " x" + quantity + " at " + price;
        }
    }

    static class OutOfStockException extends Exception {
        OutOfStockException(String message) {
            super(message);
        }
    }

    private final Map<String, Item> items = new HashMap<>();
    private final List<String> history = new ArrayList<>();

    public void addItem(String name, double price, int quantity) {
        if (name == null || name.isEmpty()) {
            throw new IllegalArgumentException("name must not be empty");
        }
        if (quantity < 0) {
            throw new IllegalArgumentException("quantity must not be negative");
        }
        Item existing = items.get(name);
        if (existing != null) {
            existing.setQuantity(existing.getQuantity() + quantity);
        } else {
            items.put(name, new Item(name, price, quantity));
        }
        history.add("added " + quantity + " " + name);
        System.out.println("Added " + quantity + " of " + name);
    }

    public void removeItem(String name) {
        Item removed = items.remove(name);
        if (removed == null) {
            System.out.println("No such item: " + name);
            return;
        }
        history.add("removed " + name);
        System.out.println("Removed " + name);
    }

    public void order(String name, int quantity) throws OutOfStockException {
        Item item = items.get(name);
        if (item == null) {
            throw new OutOfStockException("unknown item " + name);
        }
        if (item.getQuantity() < quantity) {
            throw new OutOfStockException("only " + item.getQuantity() + " left of " + name);
        }
        item.setQuantity(item.getQuantity() - quantity);
        history.add("ordered " + quantity + " " + name);
        System.out.println("Ordered " + quantity + " of " + name);
    }

    public int countItems() {
        int count = 0;
        for (Item item : items.values()) {
            count += item.getQuantity();
        }
        return count;
    }

    public double totalValue() {
        double total = 0;
        for (Item item : items.values()) {
            total += item.getValue();
        }
        return total;
    }

    public List<Item> lowStock(int limit) {
        List<Item> result = new ArrayList<>();
        for (Item item : items.values()) {
            if (item.getQuantity() < limit) {
                result.add(item);
            }
        }
        return result;
    }

    public List<String> sortedNames() {
        List<String> names = new ArrayList<>(items.keySet());
        for (int i = 0; i < names.size(); i++) {
            for (int j = i + 1; j < names.size(); j++) {
                if (names.get(j).compareTo(names.get(i)) < 0) {
                    String swap = names.get(i);
                    names.set(i, names.get(j));
                    names.set(j, swap);
                }
            }
        }
        return names;
    }

    public String report() {
        StringBuilder builder = new StringBuilder();
        builder.append("Inventory report\n");
        builder.append("----------------\n");
        for (String name : sortedNames()) {
            Item item = items.get(name);
            builder.append(name);
            builder.append(": ");
            builder.append(item.getQuantity());
            builder.append(" at ");
            builder.append(item.getPrice());
            builder.append("\n");
        }
        builder.append("Total value: ");
        builder.append(totalValue());
        builder.append("\n");
        return builder.toString();
    }

    public void printReport() {
        System.out.println(report());
    }

    public void printHistory() {
        System.out.println("History:");
        for (int i = 0; i < history.size(); i++) {
            System.out.println((i + 1) + ". " + history.get(i));
        }
    }

    public void printLowStock(int limit) {
        List<Item> low = lowStock(limit);
        if (low.isEmpty()) {
            System.out.println("Nothing is running low.");
            return;
        }
        System.out.println("Running low:");
        for (Item item : low) {
            System.out.println("  " + item.getName() + " (" + item.getQuantity() + ")");
        }
    }

    public Map<String, Integer> quantitiesByInitial() {
        Map<String, Integer> counts = new HashMap<>();
        for (Item item : items.values()) {
            String initial = item.getName().substring(0, 1).toUpperCase();
            Integer old = counts.get(initial);
            if (old == null) {
                counts.put(initial, item.getQuantity());
            } else {
                counts.put(initial, old + item.getQuantity());
            }
        }
        return counts;
    }

    public void printInitials() {
        Map<String, Integer> counts = quantitiesByInitial();
        for (Map.Entry<String, Integer> entry : counts.entrySet()) {
            System.out.println(entry.getKey() + ": " + entry.getValue());
        }
    }

    public void restock(int amount) {
        for (Item item : lowStock(amount)) {
            item.setQuantity(item.getQuantity() + amount);
            history.add("restocked " + item.getName());
            System.out.println("Restocked " + item.getName());
        }
    }

    public static void main(String[] args) {
        Inventory inventory = new Inventory();
        inventory.addItem("apple", 0.5, 120);
        inventory.addItem("banana", 0.25, 80);
        inventory.addItem("cherry", 4.0, 10);
        inventory.addItem("bread", 2.5, 15);
        inventory.addItem("butter", 3.0, 6);
        inventory.addItem("apple", 0.5, 30);

        try {
            inventory.order("apple", 40);
            inventory.order("cherry", 12);
        } catch (OutOfStockException e) {
            System.out.println("Order failed: " + e.getMessage());
        }

        try {
            inventory.order("melon", 1);
        } catch (OutOfStockException e) {
            System.out.println("Order failed: " + e.getMessage());
        }

        inventory.removeItem("banana");
        inventory.removeItem("kiwi");

        System.out.println("Items in stock: " + inventory.countItems());
        System.out.println("Stock value: " + inventory.totalValue());
        inventory.printLowStock(20);
        inventory.restock(20);
        inventory.printReport();
        inventory.printInitials();
        inventory.printHistory();

        if (args.length > 0) {
            try {
                int limit = Integer.parseInt(args[0]);
                inventory.printLowStock(limit);
            } catch (NumberFormatException e) {
                System.out.println("Not a number: " + args[0]);
            }
        }
        System.out.println("Done.");
    }
}
